// kvm_jpeg_batch: the parallel JPEG batch encoder.
//
// The slot video encoder hands over one frame and its list of dirty regions and gets back
// one complete 'T' message per region. Small batches (fewer than 4 regions) are encoded on
// the calling thread alone; larger ones are split between the calling thread and up to three
// background workers (TKvmJpegWorker), each with a TurboJPEG encoder of its own. The shares
// interleave: region i goes to the thread whose first index is i mod Step, the calling
// thread taking 0, Step, 2 x Step, ... The call is synchronous.
//
// When a worker fails while the calling thread's own share succeeded, the whole batch is
// encoded again on the calling thread and the encoder stays sequential from then on.
//
// Threads: EncodeBatch is called by one thread (the encode thread) at a time; there is no
// lock. The two events of each worker order the hand-offs: StartJob writes the job before
// setting WakeEvent, the worker writes its packets before setting DoneEvent, and the caller
// reads them only after WaitDone. Handing a job over copies no pixels: the worker's frame
// shares the caller's pixel buffer and the region list and packet array are the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvm_base.h"
#include "kvm_damage.h"
#include "kvm_frame.h"
#include "kvm_sync.h"
#include "kvm_turbojpeg.h"

// Workers besides the calling thread, at most.
inline constexpr int32_t KvmJpegMaxWorkers = 3;
// The stack of each worker thread.
inline constexpr size_t KvmJpegWorkerStack = 4194304;

// Encodes one region with `encoder` into its complete 'T' message. True with the shared
// packet in `packet`; false with `packet` null when the encoder refused the rectangle.
// ETurboJpeg from the encoder passes through.
bool EncodeRegionPacket(TTurboJpegEncoder& encoder, const TRgbFrame& frame,
                        const TKvmRegion& region, int32_t quality, TKvmPacket& packet,
                        TKvmBytes& scratch);

// One background thread that encodes the share of a batch it is given.
class TKvmJpegWorker : public TKvmThread {
 public:
  // A started worker waiting for its first job. Throws Exception when the thread cannot be
  // started.
  static std::unique_ptr<TKvmJpegWorker> Create();
  // Stops and joins the thread (waking it first); frees its encoder on its own thread.
  ~TKvmJpegWorker() override;

  // Hands a job over and wakes the worker: regions firstIndex, firstIndex + step, ... of
  // `regions` into the same entries of `packets`. `frame` is copied (sharing its pixels);
  // `regions` and `packets` must stay alive and unresized until WaitDone returns. Never
  // called again before WaitDone returned for the previous job.
  void StartJob(const TRgbFrame& frame, const TKvmRegions& regions, int32_t quality,
                int32_t firstIndex, int32_t step, TKvmJpegPackets& packets);
  // Waits for the job to end. True only when it ended and succeeded. A worker whose thread
  // has ended counts as failed: the wait never outlasts the thread.
  bool WaitDone();
  // Why the last job failed; empty when it did not (read after WaitDone).
  const std::string& ErrorText() const { return ErrorText_; }

 protected:
  void Execute() override;

 private:
  TKvmJpegWorker() : TKvmThread(KvmJpegWorkerStack) {}
  void RunJob();

  TKvmEvent WakeEvent;
  TKvmEvent DoneEvent;
  // Worker thread only.
  std::unique_ptr<TTurboJpegEncoder> Encoder;
  TKvmBytes Scratch;
  // The job: written by StartJob before WakeEvent, read by the worker after it.
  TRgbFrame Frame;
  const TKvmRegions* Regions = nullptr;
  TKvmJpegPackets* Packets = nullptr;
  int32_t Quality = 0;
  int32_t FirstIndex = 0;
  int32_t Step = 1;
  // The outcome: written by the worker before DoneEvent, read by the caller after it.
  bool Success = false;
  std::string ErrorText_;
};

class TParallelJpegEncoder {
 public:
  // The calling thread's encoder (throws what TTurboJpegEncoder throws) and the thread
  // count from VIMBRIX_JPEG_THREADS: unset, empty or not an integer gives 3; the value is
  // clamped to 1..4. No worker is created yet.
  TParallelJpegEncoder();
  // Stops and joins every worker in order, then frees the encoder.
  ~TParallelJpegEncoder();
  TParallelJpegEncoder(const TParallelJpegEncoder&) = delete;
  TParallelJpegEncoder& operator=(const TParallelJpegEncoder&) = delete;

  // Encodes every region of `frame` into the same entry of `packets`, which must already
  // hold exactly regions.size() entries (else false, nothing encoded). True when every entry
  // holds its region's message. Creates the workers it needs on first use ("[jpeg]
  // Background encoder unavailable: ..." when one cannot be started; retried by the next
  // batch that wants it). Logs worker failures and falls back to sequential encoding for
  // good when a worker failed and the calling thread's share did not. Exceptions of that
  // sequential pass reach the caller.
  bool EncodeBatch(const TRgbFrame& frame, const TKvmRegions& regions, int32_t quality,
                   TKvmJpegPackets& packets);

  // Threads one batch may use, the calling thread included (1 to 4).
  int32_t ThreadCount() const { return ThreadCount_; }
  // Workers created so far.
  size_t WorkerCount() const { return Workers.size(); }
  // Test hook: the worker at `index` (< WorkerCount()).
  TKvmJpegWorker& Worker(size_t index) { return *Workers[index]; }

 private:
  // Encodes regions first, first + step, ... on the calling thread; stops at the first
  // failure. False on a failure or an exception (whose text goes to `exceptionText`).
  bool EncodeShare(const TRgbFrame& frame, const TKvmRegions& regions, int32_t quality,
                   size_t first, size_t step, TKvmJpegPackets& packets,
                   std::string& exceptionText);

  std::unique_ptr<TTurboJpegEncoder> Encoder;
  std::vector<std::unique_ptr<TKvmJpegWorker>> Workers;
  int32_t ThreadCount_ = 3;
  TKvmBytes Scratch;
};
