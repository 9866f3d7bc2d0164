#include "kvm_clipboard_server_worker.h"

#include <exception>
#include <string>
#include <utility>

namespace {

bool Wants(const TKvmClipRequest& request, uint8_t op) { return (request.Op & op) != 0; }

// Drops the reply's text and answers 4 for each operation the request asked for.
void Cancel(const TKvmClipRequest& request, TKvmClipReply& reply) {
  reply.HasText = false;
  reply.Text.clear();
  if (Wants(request, ClipOpSet)) reply.SetStatus = ClipNotAllowed;
  if (Wants(request, ClipOpGet)) reply.GetStatus = ClipNotAllowed;
}

void LogException(const std::exception& e) {
  KvmLog(std::string("[clipboard] ") + ExceptionClassName(e) + ": " + e.what());
}

}  // namespace

TKvmClipboardServerWorker::TKvmClipboardServerWorker(TKvmClipboardBackendFactory backendFactory,
                                                     TCheckClient onCheckClient,
                                                     TReplySink onReply, bool enabled,
                                                     IKvmClock& clock)
    : TKvmThread(KvmClipWorkerStackSize),
      BackendFactory(std::move(backendFactory)),
      OnCheckClient(std::move(onCheckClient)),
      OnReply(std::move(onReply)),
      Enabled(enabled),
      Clock(clock) {}

TKvmClipboardServerWorker::~TKvmClipboardServerWorker() {
  StopWorker();
  WaitFor();
}

bool TKvmClipboardServerWorker::Submit(const TKvmClipRequest& request, int64_t connectionId) {
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (Terminated() || Busy) return false;
    Busy = true;
    Pending = true;
    PendingClient = connectionId;
    PendingRequest = request;
  }
  Wake.Set();
  return true;
}

void TKvmClipboardServerWorker::StopWorker() {
  Terminate();
  Wake.Set();
}

bool TKvmClipboardServerWorker::IsBusy() {
  std::lock_guard<std::mutex> lock(Lock);
  return Busy;
}

void TKvmClipboardServerWorker::Forget(TDelivered& delivered) {
  delivered.DeliveredClient = 0;
  delivered.DeliveredSerial = 0;
  delivered.DeliveredSequence = 0;
  delivered.DeliveredText.clear();
}

bool TKvmClipboardServerWorker::StillValid(const TKvmClipRequest& request,
                                           int64_t connectionId) {
  return !Terminated() && OnCheckClient && OnCheckClient(request.Epoch, connectionId);
}

void TKvmClipboardServerWorker::PumpAndWait(TKvmClipboardBackend& backend) {
  backend.PumpMessages();
  Wake.Wait(KvmClipWorkerWaitMs);
}

void TKvmClipboardServerWorker::Execute() {
  std::unique_ptr<TKvmClipboardBackend> backend;
  if (Enabled && !Terminated() && BackendFactory) {
    try {
      backend = BackendFactory();
    } catch (...) {
      // Served without a back-end: every request is answered ClipUnavailable.
    }
  }
  TDelivered delivered;
  while (!Terminated()) {
    if (backend) {
      try {
        backend->PumpMessages();
      } catch (...) {
      }
    }
    bool taken = false;
    int64_t client = 0;
    TKvmClipRequest request;
    {
      std::lock_guard<std::mutex> lock(Lock);
      if (Pending) {
        client = PendingClient;
        request = std::move(PendingRequest);
        PendingRequest.Text.clear();
        Pending = false;
        taken = true;
      }
    }
    if (taken) {
      // Serve handles the back-end's exceptions itself; what reaches here came from a
      // callback. The worker must outlive it: a dead thread would leave Busy set and every
      // later request answered busy.
      TKvmClipReply reply;
      int64_t sequence = 0;
      bool answer = false;
      try {
        answer = Serve(backend.get(), request, client, delivered, reply, sequence);
      } catch (const std::exception& e) {
        LogException(e);
      } catch (...) {
        KvmLog("[clipboard] Unknown exception while serving a request");
      }
      request.Text.clear();
      // Free before the reply goes out: the viewer may answer it with its next request at
      // once, which is then taken on the next pass, after the delivered text is recorded.
      {
        std::lock_guard<std::mutex> lock(Lock);
        Busy = false;
      }
      if (answer) {
        try {
          Deliver(reply, sequence, client, delivered);
        } catch (const std::exception& e) {
          LogException(e);
        } catch (...) {
          KvmLog("[clipboard] Unknown exception while sending a reply");
        }
      }
      continue;
    }
    if (delivered.DeliveredClient != 0) {
      try {
        if (!OnCheckClient || !OnCheckClient(delivered.DeliveredEpoch, delivered.DeliveredClient)) {
          Forget(delivered);
        }
      } catch (const std::exception& e) {
        LogException(e);
        Forget(delivered);
      } catch (...) {
        Forget(delivered);
      }
    }
    Wake.Wait(KvmClipWorkerWaitMs);
  }
  backend.reset();
}

bool TKvmClipboardServerWorker::Serve(TKvmClipboardBackend* backend,
                                      const TKvmClipRequest& request, int64_t connectionId,
                                      TDelivered& delivered, TKvmClipReply& reply,
                                      int64_t& sequence) {
  reply = TKvmClipReply();
  reply.Epoch = request.Epoch;
  reply.Serial = request.Serial;
  sequence = 0;
  if (delivered.DeliveredClient != connectionId || delivered.DeliveredEpoch != request.Epoch) {
    Forget(delivered);
    delivered.DeliveredClient = connectionId;
    delivered.DeliveredEpoch = request.Epoch;
  }
  const bool wantsSet = Wants(request, ClipOpSet);
  const bool wantsGet = Wants(request, ClipOpGet);

  try {
    if (!StillValid(request, connectionId)) {
      Cancel(request, reply);
    } else if (backend == nullptr || !backend->IsAvailable()) {
      if (wantsSet) reply.SetStatus = ClipUnavailable;
      if (wantsGet) reply.GetStatus = ClipUnavailable;
    } else {
      bool cancelled = false;
      if (wantsSet) {
        const uint64_t deadline = Clock.NowMs() + KvmClipSetDeadlineMs;
        for (;;) {
          if (!StillValid(request, connectionId)) {
            Cancel(request, reply);
            cancelled = true;
            break;
          }
          reply.SetStatus = backend->SetText(request.Text);
          if (reply.SetStatus != ClipBusy) break;
          PumpAndWait(*backend);
          if (Clock.NowMs() >= deadline) break;
        }
      }
      if (wantsGet && !cancelled && (!wantsSet || reply.SetStatus == ClipOk) &&
          StillValid(request, connectionId)) {
        TKvmBytes text;
        const uint64_t deadline = Clock.NowMs() + KvmClipGetDeadlineMs;
        try {
          for (;;) {
            if (!StillValid(request, connectionId)) {
              Cancel(request, reply);
              break;
            }
            text.clear();
            reply.GetStatus = backend->GetText(text);
            if (reply.GetStatus != ClipBusy) break;
            PumpAndWait(*backend);
            if (Clock.NowMs() >= deadline) break;
          }
        } catch (...) {
          try {
            backend->EndRead();
          } catch (...) {
          }
          throw;
        }
        backend->EndRead();
        if (reply.GetStatus != ClipOk) {
          delivered.DeliveredSerial = 0;
          delivered.DeliveredSequence = 0;
          delivered.DeliveredText.clear();
        } else if (StillValid(request, connectionId)) {
          sequence = backend->SequenceNumber();
          if (delivered.DeliveredSerial != 0 && delivered.DeliveredSerial == request.KnownSerial &&
              text == delivered.DeliveredText &&
              (sequence == 0 || sequence == delivered.DeliveredSequence)) {
            reply.GetStatus = ClipUnchanged;
          } else {
            reply.HasText = true;
            reply.Text = std::move(text);
          }
        }
      }
    }
  } catch (...) {
    reply.HasText = false;
    reply.Text.clear();
    if (reply.SetStatus == ClipNone) reply.SetStatus = ClipFailed;
    if (wantsGet) reply.GetStatus = ClipFailed;
  }

  if (Terminated()) return false;
  if (!StillValid(request, connectionId)) Cancel(request, reply);
  return true;
}

void TKvmClipboardServerWorker::Deliver(const TKvmClipReply& reply, int64_t sequence,
                                        int64_t connectionId, TDelivered& delivered) {
  const bool sent = OnReply && OnReply(reply, connectionId);
  if (sent && reply.HasText) {
    delivered.DeliveredSerial = reply.Serial;
    delivered.DeliveredSequence = sequence;
    delivered.DeliveredText = reply.Text;
  }
}
