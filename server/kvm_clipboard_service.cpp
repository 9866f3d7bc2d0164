#include "kvm_clipboard_service.h"

#include <mutex>
#include <string>
#include <utility>

#include "kvm_clipboard_protocol.h"
#include "kvm_desktop.h"
#include "kvm_protocol.h"

bool ClipboardBackendEnabled() {
  std::string description;
  BackendDescription(description);
  return description.find("Wayland") == std::string::npos;
}

std::unique_ptr<TKvmClipboardServerWorker> MakeClipboardWorker(
    TKvmServer& server, TKvmClipboardBackendFactory factory, bool enabled) {
  return std::make_unique<TKvmClipboardServerWorker>(
      std::move(factory),
      [&server](uint32_t epoch, int64_t id) { return server.ClipboardAllowed(epoch, id); },
      [&server](const TKvmClipReply& reply, int64_t id) {
        return server.DeliverClipReply(reply, id);
      },
      enabled, *server.Clock);
}

void TKvmServer::HandleClipboardRequest(const TKvmBytes& data, int64_t connectionId) {
  TKvmClipRequest request;
  if (!ParseClipRequest(data, request)) {
    ReportInvalidFrame(connectionId);
    return;
  }
  const uint64_t now = Now();
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(connectionId);
    if (index >= 0) {
      TKvmClientState& client = Clients[index];
      // In this order: a wrong serial takes no token, a byte-quota failure keeps the
      // message token it took.
      accepted = client.Authenticated && client.Ready &&
                 NextSerial(client.LastClipSerial) == request.Serial &&
                 BucketTake(client.ClipMessageBucket, 1, now) &&
                 BucketTake(client.ClipByteBucket, static_cast<uint32_t>(data.size()), now);
      if (accepted) {
        client.LastClipSerial = request.Serial;
        client.LastActivity = now;
      }
    }
  }
  if (!accepted) {
    Metrics.AddSecurityReject();
    CloseAfterQueued(connectionId);  // the replies to the requests before still go out
    return;
  }

  TKvmClipReply reply;
  reply.Epoch = request.Epoch;
  reply.Serial = request.Serial;
  if (!ClipboardAllowed(request.Epoch, connectionId)) {
    reply.SetStatus = ClipNotAllowed;
    reply.GetStatus = ClipNotAllowed;
    SendClipReply(reply, connectionId);
    return;
  }
  bool submitted = false;
  {
    std::lock_guard<std::mutex> lock(Lock);
    submitted = ClipboardWorker != nullptr && ClipboardWorker->Submit(request, connectionId);
    const int32_t index = FindClient(connectionId);
    if (submitted && index >= 0) ++Clients[index].ClipRepliesOwed;
  }
  if (!submitted) {
    if (request.Op & ClipOpSet) reply.SetStatus = ClipBusy;
    if (request.Op & ClipOpGet) reply.GetStatus = ClipBusy;
    SendClipReply(reply, connectionId);
  }
}

bool TKvmServer::DeliverClipReply(const TKvmClipReply& reply, int64_t connectionId) {
  bool queued = false;
  try {
    queued = SendClipReply(reply, connectionId);
  } catch (...) {
    SettleClipReply(connectionId);
    throw;
  }
  SettleClipReply(connectionId);
  return queued;
}

void TKvmServer::SettleClipReply(int64_t connectionId) {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(connectionId);
    if (index < 0) return;
    TKvmClientState& client = Clients[index];
    if (client.ClipRepliesOwed > 0) --client.ClipRepliesOwed;
    close = client.CloseAfterClipReply && client.ClipRepliesOwed == 0;
  }
  if (close) CloseAfterQueued(connectionId);
}

bool TKvmServer::ClosingAfterClipReply(int64_t connectionId) {
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  return index >= 0 && Clients[index].CloseAfterClipReply;
}

bool TKvmServer::ClipboardAllowed(uint32_t epoch, int64_t connectionId) {
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  if (index < 0) return false;
  const TKvmClientState& client = Clients[index];
  return client.Ready && client.Authenticated && client.CanControl &&
         ControlOwner == connectionId && CaptureOk && Epoch == epoch && InputAllowed();
}

bool TKvmServer::SendClipReply(const TKvmClipReply& reply, int64_t connectionId) {
  TKvmClipReply copy = reply;
  if (!ClipboardAllowed(copy.Epoch, connectionId)) {
    copy.HasText = false;
    copy.Text.clear();
    copy.SetStatus = ClipNotAllowed;
    copy.GetStatus = ClipNotAllowed;
  }
  TKvmBytes message = BuildClipReply(copy);
  if (message.empty()) {
    // An inconsistent reply (text that is not valid UTF-8, text with a failed read, ...):
    // the viewer learns the read failed rather than getting an empty frame it cannot parse.
    copy.HasText = false;
    copy.Text.clear();
    if (copy.GetStatus == ClipOk) copy.GetStatus = ClipFailed;
    message = BuildClipReply(copy);
  }
  if (message.empty()) {
    CloseConnection(connectionId);
    return false;
  }
  return SendReplyOrClose({TKvmWsFrame::Binary(MakePacket(std::move(message)))}, connectionId);
}
