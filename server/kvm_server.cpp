#include "kvm_server.h"

#include <thread>
#include <utility>

#include "kvm_admission.h"
#include "kvm_capture_thread.h"
#include "kvm_clipboard_server_worker.h"
#include "kvm_dispatch.h"
#include "kvm_encode_thread.h"
#include "kvm_platform.h"
#include "kvm_session.h"

TKvmServer::TKvmServer(const TKvmServerOptions& options, IKvmTransport* transport,
                       IKvmClock* clock)
    : TKvmServer(options, transport, clock, false) {}

TKvmServer::TKvmServer(const TKvmServerOptions& options, IKvmTransport* transport,
                       IKvmClock* clock, bool directMode)
    : DirectMode(directMode),
      MaxWidth(options.MaxWidth),
      MaxHeight(options.MaxHeight),
      Adaptive(options.Adaptive),
      Encoder(options.Encoder),
      GpuDevice(options.GpuDevice),
      BitrateKbps(options.BitrateKbps),
      Token(options.Token),
      ViewToken(options.ViewToken),
      Fps(options.Fps),
      Quality(options.Quality),
      ControlEnabled(options.Control),
      Clock(clock != nullptr ? clock : KvmPlatform().Clock),
      Transport(transport),
      Metrics(options.MetricsCsv, *Clock) {
  // No thread exists yet: the lock is taken only to keep the guarded fields' rule simple.
  std::lock_guard<std::mutex> lock(Lock);
  SessionState = 0;
  Epoch = 1;
  BucketInit(ConnectBucket, KvmConnectBurst, KvmConnectRate, Now());
}

TKvmServer::~TKvmServer() {
  StopWorkers();
  DirectSender = nullptr;
  std::vector<std::pair<int64_t, uint64_t>> leftOut;
  uint64_t goneLeftOut = 0;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t owner = ControlOwner != 0 ? FindClient(ControlOwner) : -1;
    if (owner >= 0) ReleaseHeldInputs(Clients[owner]);
    leftOut.swap(GoneLineCounts);
    goneLeftOut = GoneLinesLeftOut;
    for (TKvmClientState& client : Clients) {
      if (const uint64_t n = client.Lines.Drain()) leftOut.emplace_back(client.ConnectionId, n);
    }
    Clients.clear();
    ControlOwner = 0;
  }
  KvmPrintLinesLeftOut(leftOut, goneLeftOut);  // the counts the last expiry pass did not print
}

int32_t TKvmServer::FindClient(int64_t connectionId) const {
  for (size_t i = 0; i < Clients.size(); ++i) {
    if (Clients[i].ConnectionId == connectionId) return static_cast<int32_t>(i);
  }
  return -1;
}

void TKvmServer::RemoveClientAt(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= Clients.size()) return;
  if (ControlOwner != 0 && Clients[index].ConnectionId == ControlOwner) {
    ReleaseHeldInputs(Clients[index]);
    ControlOwner = 0;
  }
  // What its lines left out is printed by the next expiry pass.
  if (const uint64_t n = Clients[index].Lines.Drain()) {
    if (GoneLineCounts.size() < KvmMaxGoneLineCounts)
      GoneLineCounts.emplace_back(Clients[index].ConnectionId, n);
    else
      GoneLinesLeftOut += n;
  }
  Clients.erase(Clients.begin() + index);
}

void TKvmServer::RemoveClient(int64_t connectionId) {
  std::lock_guard<std::mutex> lock(Lock);
  RemoveClientAt(FindClient(connectionId));
}

TKvmSendStatus TKvmServer::SendFrames(const TKvmWsFrames& frames, int64_t connectionId) {
  if (DirectMode) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      if (DirectClosed) return SendGone;
    }
    if (connectionId != 1 || DirectSender == nullptr) return SendGone;
    const TKvmSendStatus status = DirectSender->SendFrames(frames);
    if (status == SendGone || status == SendInvalid) DirectClose();
    return status;
  }
  IKvmTransport* const transport = Transport.load(std::memory_order_acquire);
  if (transport == nullptr) return SendGone;
  return transport->QueueConnectionFrames(frames, static_cast<uint64_t>(connectionId));
}

bool TKvmServer::SendReplyOrClose(const TKvmWsFrames& frames, int64_t connectionId) {
  // A few quick tries first (the other side holds the queue lock for an append or a swap),
  // then 1 ms pauses, in case the holder was preempted: about 50 ms at most in all.
  constexpr int kQuickTries = 16;
  constexpr int kPausedTries = 50;
  TKvmSendStatus status = SendFrames(frames, connectionId);
  for (int attempt = 0; status == SendBusy && attempt < kQuickTries + kPausedTries; ++attempt) {
    if (attempt < kQuickTries) {
      std::this_thread::yield();
    } else {
      Waits->Sleep(1);
    }
    status = SendFrames(frames, connectionId);
  }
  if (status == SendQueued) return true;
  // Gone: the connection is already closing or closed, and an abort would cut off what it
  // still has to send.
  if (status != SendGone) CloseConnection(connectionId);
  return false;
}

bool TKvmServer::SendText(std::string_view text, int64_t connectionId) {
  const TKvmWsFrames frames{TKvmWsFrame::Text(text)};
  return SendFrames(frames, connectionId) == SendQueued;
}

void TKvmServer::SendTextOrClose(std::string_view text, int64_t connectionId) {
  const TKvmSendStatus status = SendFrames({TKvmWsFrame::Text(text)}, connectionId);
  if (status != SendQueued && status != SendGone) CloseConnection(connectionId);  // as above
}

void TKvmServer::CloseConnection(int64_t connectionId) {
  if (DirectMode) {
    DirectClose();
    return;
  }
  IKvmTransport* const transport = Transport.load(std::memory_order_acquire);
  if (transport != nullptr) transport->AbortConnection(static_cast<uint64_t>(connectionId));
}

void TKvmServer::CloseAfterQueued(int64_t connectionId) {
  if (DirectMode) {
    DirectClose();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(connectionId);
    if (index >= 0 && Clients[index].ClipRepliesOwed > 0) {
      Clients[index].CloseAfterClipReply = true;  // DeliverClipReply closes it
      return;
    }
  }
  IKvmTransport* const transport = Transport.load(std::memory_order_acquire);
  if (transport != nullptr) transport->CloseAfterQueued(static_cast<uint64_t>(connectionId));
}

void TKvmServer::DirectClose() {
  std::lock_guard<std::mutex> lock(Lock);
  DirectClosed = true;
  RemoveClientAt(FindClient(1));
}

void TKvmServer::WakeAll() {
  WakeEvent.Set();
  if (EncodeThread) EncodeThread->Wake();
}

// ---- Hooks of the units built on this core ---------------------------------------------
// The capture state and its broadcast. Text input is in kvm_text_input.cpp and the
// clipboard requests in kvm_clipboard_service.cpp.

void TKvmServer::SetCaptureState(bool ok) {
  TKvmSessionState state = SessionUnknown;
  uint32_t sessionEpoch = 0;
  GetSessionState(state, sessionEpoch);
  ok = ok && state == SessionActive;
  if (!ok && state == SessionActive) state = CaptureUnavailable;
  {
    std::lock_guard<std::mutex> lock(Lock);
    if (ok) RetryPendingReleases();
    if (CaptureOk != ok || SessionState != state) {
      CaptureOk = ok;
      SessionState = state;
      Epoch = NextSerial(Epoch);
      if (!ok) {
        const int32_t owner = ControlOwner != 0 ? FindClient(ControlOwner) : -1;
        if (owner >= 0) ReleaseHeldInputs(Clients[owner]);
        ControlOwner = 0;
      }
      for (TKvmClientState& client : Clients) {
        client.StatePending = true;
        FlowRequestKeyframe(client.Flow);
      }
    }
  }
  BroadcastState();
}

void TKvmServer::BroadcastState() {
  bool captureOk;
  uint8_t state;
  uint32_t epoch;
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(Lock);
    captureOk = CaptureOk;
    state = SessionState;
    epoch = Epoch;
    for (const TKvmClientState& client : Clients) {
      if (client.Ready && client.StatePending) ids.push_back(client.ConnectionId);
    }
  }
  if (ids.empty()) return;
  const TKvmWsFrames frames{
      TKvmWsFrame::Binary(MakePacket(BuildStateMessage(captureOk ? 1 : 0, state, epoch)))};
  for (const int64_t id : ids) {
    if (SendFrames(frames, id) != SendQueued) continue;
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(id);
    if (index >= 0 && CaptureOk == captureOk && Epoch == epoch) {
      Clients[index].StatePending = false;
    }
  }
}
