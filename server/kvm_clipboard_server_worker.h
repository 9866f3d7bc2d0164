// kvm_clipboard_server_worker: the thread that serves clipboard requests.
//
// The worker owns the clipboard back-end: it calls the factory as the first thing on its own
// thread, makes every back-end call there and frees the back-end there before the thread
// ends (the back-end's window belongs to that thread). It serves one request at a time:
//
//   1. A set first, retried every 20 ms or so while the clipboard is busy, for at most
//      KvmClipSetDeadlineMs; then, when no set was asked for or the set succeeded, a read,
//      retried the same way for at most KvmClipGetDeadlineMs.
//   2. Before each attempt it asks OnCheckClient whether the client may still use the
//      clipboard under the request's epoch; a client that may not is answered 4 (cancel).
//   3. The reply goes back through OnReply (the server queues it to the viewer).
//
// Unchanged text: the worker remembers the last text a reply delivered to a client under an
// epoch (the delivered-text state). A read that finds that same text, with an unchanged
// clipboard sequence number (or none known), from a viewer that names that reply in
// KnownSerial, is answered ClipUnchanged without the text. The state is forgotten when the
// client (or epoch) changes, when a read fails, and, while the worker idles, as soon as
// OnCheckClient refuses its client.
//
// Hand-over: Submit hands one request to the thread; there is no queue. While a request is
// pending or in service, or once stopping began, every other request is refused and the
// caller answers it busy. A request's service ends when its reply is ready, just before the
// reply goes to OnReply: a viewer may send its next request the moment it has a reply, and
// that request is taken once the reply is out. A request in service when the worker stops
// is cancelled and gets no reply.
//
// Threads and locks: Submit and StopWorker may be called from any thread; Submit may be
// called under the server lock (the server lock comes before Lock, never the reverse). The
// callbacks run on the worker's thread without Lock held and may take the server lock, so
// the worker must not be destroyed under the server lock. Nothing throws out of the thread:
// an exception from a callback is logged and the worker goes on serving.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "kvm_clipboard_base.h"
#include "kvm_clipboard_protocol.h"
#include "kvm_clock.h"
#include "kvm_sync.h"

// The worker thread's stack.
inline constexpr size_t KvmClipWorkerStackSize = 4194304;
// How long a set and a read keep retrying a busy clipboard.
inline constexpr uint64_t KvmClipSetDeadlineMs = 1000;
inline constexpr uint64_t KvmClipGetDeadlineMs = 2500;
// The longest wait between two passes: retries, message pumping and the idle check of the
// delivered text's client are paced by it.
inline constexpr int64_t KvmClipWorkerWaitMs = 20;

class TKvmClipboardServerWorker final : public TKvmThread {
 public:
  // Whether the client `connectionId` may use the clipboard under `epoch` (the server's
  // ClipboardAllowed). Called on the worker's thread.
  using TCheckClient = std::function<bool(uint32_t epoch, int64_t connectionId)>;
  // Sends `reply` to the client (the server's SendClipReply); true when it was queued.
  // Called on the worker's thread; expected not to raise.
  using TReplySink = std::function<bool(const TKvmClipReply& reply, int64_t connectionId)>;

  // Creates the worker idle (Start runs it). When `enabled` is false no back-end is made and
  // every request is answered ClipUnavailable. `clock` times the retry deadlines and must
  // outlive the worker.
  TKvmClipboardServerWorker(TKvmClipboardBackendFactory backendFactory,
                            TCheckClient onCheckClient, TReplySink onReply, bool enabled,
                            IKvmClock& clock = KvmSystemClock());
  // Stops the thread, cancelling a request in service without a reply, and waits for it to
  // end (the back-end is freed on the thread). Never call it under the server lock.
  ~TKvmClipboardServerWorker() override;

  // Hands `request` over to the thread. False, with nothing changed, when the worker is
  // stopping or a request is pending or in service; true when taken (the worker will call
  // OnReply for it, unless it stops first). Any thread.
  bool Submit(const TKvmClipRequest& request, int64_t connectionId);
  // Asks the thread to stop and ends any wait at once. Any thread; idempotent.
  void StopWorker();
  // Whether a request is pending or in service: Submit refuses while it is. Any thread.
  bool IsBusy();

 protected:
  void Execute() override;

 private:
  // The last text a reply delivered; worker thread only.
  struct TDelivered {
    int64_t DeliveredClient = 0;  // 0 = none
    uint32_t DeliveredEpoch = 0;
    uint32_t DeliveredSerial = 0;  // 0 = none
    int64_t DeliveredSequence = 0;
    TKvmBytes DeliveredText;
  };

  // Serves one request into `reply` (with the back-end's sequence number of a text read in
  // `sequence`). False when stopping: the request gets no reply.
  bool Serve(TKvmClipboardBackend* backend, const TKvmClipRequest& request,
             int64_t connectionId, TDelivered& delivered, TKvmClipReply& reply,
             int64_t& sequence);
  // Hands `reply` to OnReply and, when it was queued with text, remembers that text.
  void Deliver(const TKvmClipReply& reply, int64_t sequence, int64_t connectionId,
               TDelivered& delivered);
  bool StillValid(const TKvmClipRequest& request, int64_t connectionId);
  void PumpAndWait(TKvmClipboardBackend& backend);
  static void Forget(TDelivered& delivered);

  // Constant after construction.
  const TKvmClipboardBackendFactory BackendFactory;
  const TCheckClient OnCheckClient;
  const TReplySink OnReply;
  const bool Enabled;
  IKvmClock& Clock;

  TKvmEvent Wake;  // set by Submit (accepted) and StopWorker

  // Lock guards the hand-over; held only to hand a request over and to clear Busy.
  std::mutex Lock;
  bool Pending = false;  // a request waits to be taken
  bool Busy = false;     // a request was accepted and its reply is not ready yet
  int64_t PendingClient = 0;
  TKvmClipRequest PendingRequest;
};
