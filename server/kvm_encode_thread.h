// kvm_encode_thread: the encode thread and the video batches.
//
// The capture thread hands the newest frame over (SubmitFrame: the frame buffers are
// exchanged under the thread's own lock, never copied, and a frame not yet taken is simply
// replaced). A screen that did not change comes as the image handed over before, stamp and
// all (kvm_changes): a slot that already encoded it finds so at once and only its pacing
// moves on. The encode thread encodes each frame once per active encoder slot (codec x 3 +
// level, six slots), each slot paced by its own level's frame rate against the frames' capture
// ticks, and then asks the server to queue every eligible client of each ready slot batch
// after batch until the client's window of three unacknowledged batches is full or nothing
// is left (TKvmServer::QueueBatch, which records each queued batch's time since the capture
// of the frame it carries in TKvmServer::QueueLatency). Without a new frame it still runs at
// least every 20 ms, and at once when woken, so an acknowledgement turns into the next batch
// without waiting for a capture.
//
// A batch on the wire is one list of binary messages queued in one call: 'D' state (capture
// ok, session active, the epoch read under the server lock with the decision to send the
// batch), 'S' size when the batch resets the client, the tile packets (shared, never copied
// per viewer), 'H' cursor shape and 'C' cursor when chosen, 'B' with the batch serial.
//
// The server side (QueueBatch, GetActiveProfiles, SetClientReady, HandleAck, HandleNack,
// HandleRefresh, RequestKeyframeForSlot) is defined in kvm_encode_thread.cpp.
//
// Threads and locks: SubmitFrame runs on the capture thread; RunCycle and everything it calls
// on the encode thread (Execute), or on a test's thread when no thread was started. `lock_`
// guards only the pending frame and is never held together with the server lock. The
// encoders run without any lock; the server lock is held only to decide and to roll back a
// batch, never while frames are queued.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kvm_frame.h"
#include "kvm_server.h"
#include "kvm_sync.h"
#include "kvm_video.h"
#include "kvm_wire.h"

// Longest wait of the encode loop without a new frame.
inline constexpr int64_t KvmEncodeIdleWaitMs = 20;
// Consecutive accepted NACKs that drop a client.
inline constexpr int32_t KvmMaxConsecutiveNacks = 3;
// Bytes of the 'D' message each batch starts with, which the flow control does not count.
inline constexpr int32_t KvmBatchStateBytes = 7;

class TEncodeThread final : public TKvmThread {
 public:
  // Creates the thread idle (Start() runs it) with the worker stack size. `server` must
  // outlive it.
  explicit TEncodeThread(TKvmServer& server);
  // Terminates, wakes and joins the thread, then frees the encoders.
  ~TEncodeThread() override;

  // Ends the loop's wait at once. Any thread.
  void Wake() { wake_.Set(); }

  // Capture thread: hands `frame` over. The caller gets back the buffer of the frame that
  // was pending or last taken, to capture into next; a frame still pending is replaced.
  void SubmitFrame(TRgbFrame& frame, bool cursorValid, uint64_t captureTick, uint16_t cursorX,
                   uint16_t cursorY, const TKvmCursorShape& shape);
  // Takes the pending frame by exchanging buffers with `frame`; false when none is pending.
  bool TakeFrame(TRgbFrame& frame, uint64_t& captureTick, bool& cursorValid, uint16_t& cursorX,
                 uint16_t& cursorY, TKvmCursorShape& shape);

  // One pass of the encode loop: take the pending frame, encode the active slots that are
  // due, queue batches for every ready slot. Catches everything: an error reports capture
  // as lost (SetCaptureState(false)) and prints "[encode] <class>: <message>". True when a
  // frame was taken. Encode thread only (or a test's thread while the thread is not
  // running).
  bool RunCycle();

  // Read-only views of the loop's state, for tests (same thread rule as RunCycle).
  bool SlotReady(int32_t slot) const { return ready_[slot]; }
  uint64_t SlotDue(int32_t slot) const { return due_[slot]; }
  const TKvmVideo* SlotEncoder(int32_t slot) const { return encoders_[slot].get(); }

 protected:
  void Execute() override;

 private:
  // Creates the six slot encoders when they do not exist yet. Throws the JPEG encoder's
  // construction error.
  void CreateEncoders();

  TKvmServer& server_;

  // Guards the pending hand-off below.
  std::mutex lock_;
  TKvmEvent wake_;
  TRgbFrame pendingFrame_;
  bool hasPending_ = false;
  uint64_t pendingTime_ = 0;
  bool pendingCursorValid_ = false;
  uint16_t pendingCursorX_ = 0;
  uint16_t pendingCursorY_ = 0;
  TKvmCursorShape pendingCursor_;

  // Encode thread only.
  std::array<std::unique_ptr<TKvmVideo>, KvmEncoderSlots> encoders_;
  std::array<bool, KvmEncoderSlots> ready_{};      // holds a complete encoding
  std::array<uint64_t, KvmEncoderSlots> due_{};    // capture tick from which it encodes again
  std::array<uint64_t, KvmEncoderSlots> encodedTick_{};  // capture tick of that encoding
  TRgbFrame frame_;
  uint64_t frameTime_ = 0;
  bool cursorValid_ = false;
  uint16_t cursorX_ = 0;
  uint16_t cursorY_ = 0;
  TKvmCursorShape cursor_;
};
