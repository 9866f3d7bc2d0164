// The event and the waits on Windows: a kernel auto-reset event, and timed waits that end on
// a high-resolution waitable timer of the waiting thread (Windows 10 1803 and later) together
// with the event. Without such timers a timed wait is an ordinary one, and the waits ask for
// a 1 ms timer resolution (timeBeginPeriod) while frames are paced, and give it back when
// no viewer is ready (timeEndPeriod): it costs the whole system some power while raised.
#include <windows.h>

#include <mmsystem.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "kvm_base.h"
#include "kvm_sync.h"
#include "kvm_wide.h"

namespace {

// Not named by the system headers of every toolchain; the value is Windows' own.
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

HANDLE NewHighResolutionTimer() {
  return CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer,
                                TIMER_MODIFY_STATE | SYNCHRONIZE);
}

// Whether the system makes high-resolution timers, asked once.
bool HighResolutionTimers() {
  static const bool available = [] {
    HANDLE probe = NewHighResolutionTimer();
    if (!probe) return false;
    CloseHandle(probe);
    return true;
  }();
  return available;
}

// The calling thread's timer, made on its first timed wait and closed when the thread ends;
// null where the system makes none (or made none for this thread).
class TThreadTimer {
 public:
  ~TThreadTimer() {
    if (timer_) CloseHandle(timer_);
  }
  HANDLE Get() {
    if (!tried_) {
      tried_ = true;
      if (HighResolutionTimers()) timer_ = NewHighResolutionTimer();
    }
    return timer_;
  }

 private:
  HANDLE timer_ = nullptr;
  bool tried_ = false;
};
thread_local TThreadTimer tTimer;

// How much later than the timer an ordinary wait gives up, should the timer never fire: a
// period of the default system timer and some.
constexpr DWORD kBackstopMs = 32;

// Waits `ms` milliseconds (ms > 0), or less when `event` (may be null) is set first; true when
// it was. The event's signal is consumed.
bool PreciseWait(HANDLE event, uint32_t ms) {
  HANDLE timer = tTimer.Get();
  LARGE_INTEGER due;
  due.QuadPart = -int64_t(ms) * 10000;  // relative, in 100 ns units
  if (!timer || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    if (event) return WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
    ::Sleep(ms);
    return false;
  }
  const DWORD limit = ms > MAXDWORD - 1 - kBackstopMs ? MAXDWORD - 1 : ms + kBackstopMs;
  if (!event) {
    WaitForSingleObject(timer, limit);
    return false;
  }
  // The event first: when both are signalled, the lower index is reported.
  HANDLE both[2] = {event, timer};
  const DWORD result = WaitForMultipleObjects(2, both, FALSE, limit);
  if (result == WAIT_OBJECT_0 + 1) return false;
  // The timer is still armed, or fired in between: stopped, and a signal it left consumed,
  // so that the thread's next wait is not cut short.
  CancelWaitableTimer(timer);
  WaitForSingleObject(timer, 0);
  return result == WAIT_OBJECT_0;
}

class TSystemWaits final : public IKvmWaits {
 public:
  bool WaitEvent(TKvmEvent& event, uint32_t ms) override { return event.Wait(ms); }

  void Sleep(uint32_t ms) override {
    if (ms == 0) {
      SwitchToThread();
    } else {
      PreciseWait(nullptr, ms);
    }
  }

  void SetPacing(bool on) override {
    if (HighResolutionTimers()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (on && !raised_) {
      raised_ = timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR;
    } else if (!on && raised_) {
      timeEndPeriod(kPeriodMs);
      raised_ = false;
    }
  }

 private:
  static constexpr UINT kPeriodMs = 1;
  std::mutex mu_;
  bool raised_ = false;  // guarded by mu_: timeBeginPeriod is in force
};

}  // namespace

struct TKvmEvent::TState {
  HANDLE event = nullptr;
};

TKvmEvent::TKvmEvent() : state_(std::make_unique<TState>()) {
  state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset, not set
  if (!state_->event)
    throw Exception("CreateEventW failed: " + KvmSystemErrorText(GetLastError()));
}

TKvmEvent::~TKvmEvent() { CloseHandle(state_->event); }

void TKvmEvent::Set() { SetEvent(state_->event); }

bool TKvmEvent::Wait(int64_t timeoutMs) {
  if (timeoutMs < 0) return WaitForSingleObject(state_->event, INFINITE) == WAIT_OBJECT_0;
  if (timeoutMs == 0) return WaitForSingleObject(state_->event, 0) == WAIT_OBJECT_0;
  const uint32_t ms = timeoutMs > int64_t(MAXDWORD - 1) ? MAXDWORD - 1 : uint32_t(timeoutMs);
  return PreciseWait(state_->event, ms);
}

IKvmWaits& KvmSystemWaits() {
  static TSystemWaits waits;
  return waits;
}

bool KvmHighResolutionWaits() { return HighResolutionTimers(); }
