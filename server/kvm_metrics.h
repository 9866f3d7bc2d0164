// kvm_metrics: the server's performance counters and their CSV file.
//
// TKvmMetrics counts what the server does (captures, encoder calls, queued batches,
// acknowledgements, refused clients and frames). When a file name is given, it creates that
// file (never overwriting one), writes the header line, then appends the counters as one
// row at most once per second, plus a last row when it is destroyed. Counting goes on
// whether or not a file is written; a failed write disables the file for good.
//
// File format: ASCII, no quoting, no spaces, every line ending with CR LF:
//   elapsed_ms,capture_calls,captures,capture_ms,pipeline_calls,pipeline_ms,queued_batches,
//   queued_bytes,queue_rejects,acks,ack_total_ms,security_rejects   (one line)
// then rows of twelve unsigned decimal integers: milliseconds since creation and the eleven
// counters in header order, cumulative since creation.
//
// Threading: the Add operations may be called from any thread, with or without the server
// lock held. `lock_` is the innermost lock of the system: nothing else is locked, and no
// line is logged, while it is held. WriteRow is called by one thread at a time only (the
// capture thread, then the destructor once that thread has ended).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kvm_clock.h"
#include "kvm_metrics_file.h"

// The counters at one moment (a copy taken under the lock).
struct TKvmMetricsCounters {
  uint64_t CaptureCalls = 0;     // capture attempts
  uint64_t Captures = 0;         // successful captures
  uint64_t CaptureMs = 0;        // time spent in capture attempts, successful or not
  uint64_t PipelineCalls = 0;    // encoder calls (one per encoder slot per frame)
  uint64_t PipelineMs = 0;       // time spent in those calls
  uint64_t QueuedBatches = 0;    // video batches queued to a connection
  uint64_t QueuedBytes = 0;      // bytes of those batches
  uint64_t QueueRejects = 0;     // batches the transport did not queue
  uint64_t Acks = 0;             // accepted batch acknowledgements
  uint64_t AckTotalMs = 0;       // sum of their round-trip times
  uint64_t SecurityRejects = 0;  // refused connections, rejected frames and requests
};

class TKvmMetrics {
 public:
  // The header line, without its CR LF.
  static constexpr const char* kHeader =
      "elapsed_ms,capture_calls,captures,capture_ms,pipeline_calls,pipeline_ms,"
      "queued_batches,queued_bytes,queue_rejects,acks,ack_total_ms,security_rejects";
  // Rows are written at most this often, except the forced last one.
  static constexpr uint64_t kRowIntervalMs = 1000;

  // An empty fileName means counters only. Otherwise the file must not exist yet; it is
  // created exclusively in one step and the header is written at once. Throws Exception:
  // "Metrics file already exists: <fileName>" (the existing file is left untouched), or the
  // creation or write error. `clock` gives the ticks and must outlive the object.
  explicit TKvmMetrics(const std::string& fileName, IKvmClock& clock = KvmSystemClock());
  // Writes the forced last row (unless writing was disabled) and closes the file.
  ~TKvmMetrics();
  TKvmMetrics(const TKvmMetrics&) = delete;
  TKvmMetrics& operator=(const TKvmMetrics&) = delete;

  // Appends one row when a file is open and, unless `force`, at least kRowIntervalMs passed
  // since the last row. A failed write prints "[metrics] Write failed, metrics disabled: "
  // with the error once and closes the file; no row is written after that.
  // One thread at a time (see above).
  void WriteRow(bool force);

  // A capture attempt: whether a frame came back and how long it took.
  void AddCapture(bool ok, uint64_t ms);
  // One encoder call of one slot and how long it took.
  void AddPipeline(uint64_t ms);
  // One attempt to queue a batch of `bytes`: counted as queued when ok (bytes added when
  // positive), else as a reject (bytes ignored).
  void AddQueued(int32_t bytes, bool ok);
  // One accepted acknowledgement and its round-trip time.
  void AddAck(uint64_t ms);
  // One refused connection, rejected frame or request.
  void AddSecurityReject();

  TKvmMetricsCounters Counters() const;
  // True while the file is open (a name was given and no write has failed). The WriteRow
  // thread only.
  bool Writing() const { return file_ != nullptr; }

 private:
  // Writes `line` and CR LF in one write; throws Exception on a failed or short write.
  // Requires lock_ (or the constructor).
  void WriteLine(const std::string& line);
  void CloseFile() noexcept;

  IKvmClock& clock_;
  const uint64_t startedAt_;
  // The open file, null when none. Changed only by the constructor, the destructor and
  // WriteRow, so the WriteRow thread reads it without the lock.
  std::unique_ptr<TKvmMetricsFile> file_;

  mutable std::mutex lock_;
  uint64_t lastRowAt_;             // guarded by lock_
  TKvmMetricsCounters counters_;   // guarded by lock_
};
