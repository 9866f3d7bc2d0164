#include "kvm_session.h"

#include <exception>
#include <mutex>

#include "kvm_base.h"
#include "kvm_input_win.h"
#include "kvm_platform.h"
#include "kvm_protocol.h"

namespace {

struct TSessionUnit {
  // Main thread before the threads start, then the capture thread only.
  bool StrictSessionPolicy = true;
  std::string FirstSessionId;
  bool SessionChangedLatch = false;

  std::mutex SessionLock;
  // guarded by SessionLock
  TKvmSessionState PublishedSessionState = SessionUnknown;
  uint32_t SessionEpoch = 1;
  uint64_t LastSessionCheck = 0;  // end of the last poll; 0 = never polled
};

TSessionUnit& Unit() {
  static TSessionUnit unit;
  return unit;
}

uint64_t Now() { return KvmPlatform().Clock->NowMs(); }

}  // namespace

bool SetSessionPolicy(const std::string& policy, std::string& err) {
  err.clear();
  ReleaseSessionBackend();
  TSessionUnit& u = Unit();
  u.StrictSessionPolicy = (policy == "strict");
  {
    std::lock_guard<std::mutex> lock(u.SessionLock);
    u.PublishedSessionState = SessionUnknown;
    u.LastSessionCheck = 0;
  }
  u.FirstSessionId.clear();
  u.SessionChangedLatch = false;
  return true;
}

void PollSessionState() {
  TSessionUnit& u = Unit();
  uint64_t now = Now();
  // This thread is the only writer of LastSessionCheck once the threads run, so it reads it
  // without the lock: a throttled poll costs no lock at all.
  if (u.LastSessionCheck != 0 && now - u.LastSessionCheck < KvmSessionPollMs) return;

  std::string id;
  int32_t state = SessionUnknown;
  try {
    state = QuerySessionState(id);
  } catch (...) {
    state = SessionUnknown;
    id.clear();
  }
  if (state < SessionUnknown || state > SessionChanged) state = SessionUnknown;
  if (state == SessionChanged) u.SessionChangedLatch = true;

  if (!id.empty()) {
    if (u.FirstSessionId.empty()) u.FirstSessionId = id;
    if (id != u.FirstSessionId) u.SessionChangedLatch = true;
  }
  if (u.SessionChangedLatch) state = SessionChanged;
  if (state == SessionUnknown && !u.StrictSessionPolicy) state = SessionActive;

  std::lock_guard<std::mutex> lock(u.SessionLock);
  if (state != u.PublishedSessionState) {
    u.PublishedSessionState = TKvmSessionState(state);
    u.SessionEpoch = NextSerial(u.SessionEpoch);
    KvmLog(std::string("[session] ") + SessionStateText(uint8_t(state)) +
           " epoch=" + std::to_string(u.SessionEpoch));
  }
  u.LastSessionCheck = Now();
}

void GetSessionState(TKvmSessionState& state, uint32_t& epoch) {
  TSessionUnit& u = Unit();
  std::lock_guard<std::mutex> lock(u.SessionLock);
  state = u.PublishedSessionState;
  epoch = u.SessionEpoch;
  uint64_t now = Now();
  if (u.LastSessionCheck == 0 || now - u.LastSessionCheck > KvmSessionStaleMs)
    state = SessionUnknown;
}

bool IsSessionActive() {
  TKvmSessionState state;
  uint32_t epoch;
  GetSessionState(state, epoch);
  return state == SessionActive;
}

void ReleaseSessionBackend() {}

void KvmResetSessionUnit() {
  TSessionUnit& u = Unit();
  u.StrictSessionPolicy = true;
  u.FirstSessionId.clear();
  u.SessionChangedLatch = false;
  std::lock_guard<std::mutex> lock(u.SessionLock);
  u.PublishedSessionState = SessionUnknown;
  u.SessionEpoch = 1;
  u.LastSessionCheck = 0;
}
