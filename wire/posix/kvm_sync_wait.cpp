// The event and the waits on POSIX systems: a condition variable, whose timed waits already
// end on time, and plain sleeps. The timer resolution needs no raising.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kvm_sync.h"

struct TKvmEvent::TState {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;  // guarded by mu
};

TKvmEvent::TKvmEvent() : state_(std::make_unique<TState>()) {}

TKvmEvent::~TKvmEvent() = default;

void TKvmEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->signaled = true;
  }
  state_->cv.notify_one();
}

bool TKvmEvent::Wait(int64_t timeoutMs) {
  TState& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (timeoutMs < 0) {
    s.cv.wait(lock, [&s] { return s.signaled; });
  } else if (!s.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&s] { return s.signaled; })) {
    return false;
  }
  s.signaled = false;
  return true;
}

namespace {

class TSystemWaits final : public IKvmWaits {
 public:
  bool WaitEvent(TKvmEvent& event, uint32_t ms) override { return event.Wait(ms); }
  void Sleep(uint32_t ms) override {
    if (ms == 0) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  void SetPacing(bool) override {}
};

}  // namespace

IKvmWaits& KvmSystemWaits() {
  static TSystemWaits waits;
  return waits;
}

bool KvmHighResolutionWaits() { return false; }
