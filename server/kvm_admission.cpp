#include "kvm_admission.h"

#include <string>
#include <utility>
#include <vector>

#include "kvm_encode_thread.h"
#include "kvm_monitors.h"

namespace {

constexpr std::string_view kAuthPrefix = "AUTH ";

std::string IdText(int64_t connectionId) { return std::to_string(connectionId); }

// Records of `address` that have not authenticated. REQUIRES: server lock held.
int32_t UnauthenticatedOf(const std::vector<TKvmClientState>& clients,
                          const std::string& address) {
  int32_t n = 0;
  for (const TKvmClientState& c : clients) n += !c.Authenticated && c.Address == address ? 1 : 0;
  return n;
}

// Shows every line: the verdict for a connection without a record.
TKvmLogLimiter::TVerdict Unlimited() {
  TKvmLogLimiter::TVerdict v;
  v.Show = true;
  return v;
}

}  // namespace

void KvmPrintLinesLeftOut(int64_t connectionId, uint64_t count) {
  if (count > 0) {
    KvmLog("[ws] " + std::to_string(count) + " more lines of client " + IdText(connectionId) +
           " not shown");
  }
}

void KvmPrintLinesLeftOut(const std::vector<std::pair<int64_t, uint64_t>>& counts,
                          uint64_t ofGone) {
  for (const auto& [id, n] : counts) KvmPrintLinesLeftOut(id, n);
  if (ofGone > 0) {
    KvmLog("[ws] " + std::to_string(ofGone) + " more lines of clients gone not shown");
  }
}

void KvmPrintClientLine(int64_t connectionId, const TKvmLogLimiter::TVerdict& verdict,
                        const std::string& line) {
  KvmPrintLinesLeftOut(connectionId, verdict.LeftOut);
  if (verdict.Show) KvmLog(line);
}

void TKvmServer::LogClientLine(int64_t connectionId, const std::string& line) {
  TKvmLogLimiter::TVerdict v = Unlimited();
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(connectionId);
    if (index >= 0) v = Clients[index].Lines.Take(Now());
  }
  KvmPrintClientLine(connectionId, v, line);
}

int32_t TKvmServer::OnUpgrade(const std::string& path, int64_t connectionId,
                              const std::string& address) {
  if (path != "kvm") return 404;
  return AddClient(connectionId, address);
}

int32_t TKvmServer::AddClient(int64_t connectionId, const std::string& address) {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const uint64_t now = Now();
    // A full table, or an address holding its share of it unauthenticated, refuses before
    // the buckets are asked, so it costs no token. The address's own bucket is asked first:
    // an address over its rate takes nothing from the server's.
    refused = Clients.size() >= static_cast<size_t>(KvmMaxClients) ||
              UnauthenticatedOf(Clients, address) >= KvmMaxUnauthenticatedPerAddress ||
              !AddressConnectBuckets.Take(address, now) || !BucketTake(ConnectBucket, 1, now) ||
              FindClient(connectionId) >= 0;
    if (!refused) {
      TKvmClientState& client = Clients.emplace_back();
      client.ConnectionId = connectionId;
      client.Address = address;
      client.LastActivity = now;
      client.StatePending = true;
      FlowInit(client.Flow);
      ProfileInit(client.Profile);
      BucketInit(client.MessageBucket, KvmMessageBurst, KvmMessageRate, now);
      BucketInit(client.ByteBucket, KvmByteBurst, KvmByteRate, now);
      BucketInit(client.TextBucket, KvmTextBurst, KvmTextRate, now);
      BucketInit(client.ClipMessageBucket, KvmClipMessageBurst, KvmClipMessageRate, now);
      BucketInit(client.ClipByteBucket, KvmClipByteBurst, KvmClipByteRate, now);
    }
  }
  if (!refused) return 200;
  Metrics.AddSecurityReject();
  return 429;
}

void TKvmServer::HandleAuth(const TKvmBytes& payload, int64_t connectionId) {
  const std::string_view p(payload);
  if (p.size() > KvmMaxAuthMessage || p.substr(0, kAuthPrefix.size()) != kAuthPrefix) {
    LogClientLine(connectionId, "[auth] Invalid request from client " + IdText(connectionId) +
                                    " (longueur=" + std::to_string(p.size()) + ")");
    ReportInvalidFrame(connectionId);
    return;
  }
  const std::string_view rest = p.substr(kAuthPrefix.size());
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    ReportInvalidFrame(connectionId);
    return;
  }
  const std::string_view token = rest.substr(0, space);
  const std::string_view capability = rest.substr(space + 1);
  if (capability != "jpeg" && capability != "h264") {
    ReportInvalidFrame(connectionId);
    return;
  }
  const bool wantsH264 = capability == "h264";

  // Both comparisons always run, so the time taken does not tell which token was tried.
  const bool matchesToken = ConstantTimeEqual(token, Token);
  const bool matchesViewToken = !ViewToken.empty() && ConstantTimeEqual(token, ViewToken);
  const bool isControl = ControlEnabled && matchesToken;
  const bool accepted = isControl || matchesViewToken || (!ControlEnabled && matchesToken);
  if (!accepted) {
    Metrics.AddSecurityReject();
    LogClientLine(connectionId, "[auth] Rejected client " + IdText(connectionId) +
                                    " (token/capabilities rejected; secret not displayed)");
    CloseConnection(connectionId);
    return;
  }
  if (!AuthenticateClient(isControl, wantsH264, connectionId)) {
    Metrics.AddSecurityReject();
    CloseConnection(connectionId);
    return;
  }
  // Every step runs even when a reply was not queued: its connection is then being closed.
  SendTextOrClose(isControl ? "OK CTRL" : "OK VIEW", connectionId);
  std::string layout;
  MonitorLayoutText(layout);
  SendTextOrClose(layout, connectionId);
  SetClientReady(connectionId);
  KvmLog("[client] Authenticated: " + IdText(connectionId) + " control=" +
         KvmBoolText(isControl));
}

bool TKvmServer::AuthenticateClient(bool canControl, bool wantsH264, int64_t connectionId) {
  std::lock_guard<std::mutex> lock(Lock);
  const uint64_t now = Now();
  const int32_t index = FindClient(connectionId);
  if (index < 0) return false;
  TKvmClientState& client = Clients[index];
  if (client.Authenticated || now - client.LastActivity > KvmAuthWindowMs) return false;
  int32_t authenticated = 0;
  for (const TKvmClientState& c : Clients) authenticated += c.Authenticated ? 1 : 0;
  if (authenticated >= KvmMaxAuthenticatedClients) return false;
  client.CanControl = canControl;
  client.Authenticated = true;
  client.Codec = wantsH264 && UseH264 ? 1 : 0;
  client.LastActivity = now;
  return true;
}

bool TKvmServer::TouchClient(int64_t connectionId) {
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  if (index < 0) return false;
  TKvmClientState& client = Clients[index];
  if (!client.Ready || !client.Authenticated) return false;
  client.LastActivity = Now();
  return true;
}

bool TKvmServer::CheckClientQuota(uint32_t length, int64_t connectionId) {
  const uint64_t now = Now();
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  if (index < 0) return false;
  TKvmClientState& client = Clients[index];
  if (!client.Ready || !client.Authenticated) return false;
  // The byte bucket is not asked when the message bucket refuses; a message token taken is
  // kept when the byte bucket refuses.
  return BucketTake(client.MessageBucket, 1, now) && BucketTake(client.ByteBucket, length, now);
}

void TKvmServer::ReportInvalidFrame(int64_t connectionId, bool ended) {
  Metrics.AddSecurityReject();
  int32_t errors = 0;
  bool closing = true;
  TKvmLogLimiter::TVerdict line = Unlimited();
  {
    std::lock_guard<std::mutex> lock(Lock);
    const int32_t index = FindClient(connectionId);
    if (index >= 0) {
      errors = ++Clients[index].InvalidFrames;
      closing = ended || errors >= KvmInvalidFrameLimit;
      line = Clients[index].Lines.Take(Now());
    }
  }
  KvmPrintClientLine(connectionId, line,
                     "[ws/direct] Invalid frame from client " + IdText(connectionId) +
                         " errors=" + std::to_string(errors) +
                         " closing=" + KvmBoolText(closing));
  if (closing) CloseAfterQueued(connectionId);
}

void TKvmServer::ExpireClients() {
  std::vector<int64_t> expired;
  std::vector<std::pair<int64_t, uint64_t>> leftOut;
  uint64_t goneLeftOut = 0;
  {
    std::lock_guard<std::mutex> lock(Lock);
    const uint64_t now = Now();
    for (int32_t i = static_cast<int32_t>(Clients.size()) - 1; i >= 0; --i) {
      const TKvmClientState& client = Clients[i];
      const uint64_t idle = client.LastActivity <= now ? now - client.LastActivity : 0;
      uint64_t ack = 0;
      if (client.Flow.HasInFlight && client.Flow.OldestSentAt <= now) {
        ack = now - client.Flow.OldestSentAt;
      }
      const bool authTimeout = !client.Authenticated && idle > KvmAuthWindowMs;
      const bool idleTimeout = idle > KvmClientIdleTimeoutMs;
      const bool ackTimeout = FlowAckTimedOut(client.Flow, now);
      if (!authTimeout && !idleTimeout && !ackTimeout) continue;
      const char* reason = authTimeout  ? "auth timeout"
                           : ackTimeout ? "video ACK timeout"
                                        : "client idle timeout";
      KvmLog("[client] Session expired: " + IdText(client.ConnectionId) + " reason=" + reason +
             " idle_ms=" + std::to_string(idle) + " ack_ms=" + std::to_string(ack) +
             " in_flight=" + std::to_string(client.Flow.FlightCount));
      expired.push_back(client.ConnectionId);
      RemoveClientAt(i);
    }
    leftOut.swap(GoneLineCounts);
    goneLeftOut = std::exchange(GoneLinesLeftOut, 0);
    for (TKvmClientState& client : Clients) {
      if (const uint64_t n = client.Lines.Flush(now)) leftOut.emplace_back(client.ConnectionId, n);
    }
  }
  for (int64_t id : expired) CloseConnection(id);
  KvmPrintLinesLeftOut(leftOut, goneLeftOut);
}

void TKvmServer::OnConnectionClosed(int64_t connectionId) {
  KvmLog("[ws] Connection closed: " + IdText(connectionId));
  RemoveClient(connectionId);
}
