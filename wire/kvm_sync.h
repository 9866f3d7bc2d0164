// kvm_sync: the threading primitives the workers are built from, and their waits.
//
// TKvmEvent is an auto-reset event: Set() lets exactly one Wait() through (or the next one,
// if nobody waits yet) and the event clears itself as that wait returns.
//
// Timed waits end on time to the millisecond. Windows rounds an ordinary timed wait up to its
// timer period, 15.6 ms unless this process raised the resolution (since Windows 10 2004
// another process's raise no longer counts), which would pace 60 frames a second at about
// 32 and make 50 pauses of 1 ms last 0.8 s. There a timed wait runs on a high-resolution
// waitable timer of the waiting thread; where the system has none (before Windows 10 1803)
// it is an ordinary wait, made precise by the raised resolution that IKvmWaits::SetPacing
// holds while frames are paced. The system halves live in posix/ and windows/
// kvm_sync_wait.cpp.
//
// TKvmThread is a worker thread in the run-time library's style: created idle with a chosen
// stack size, started explicitly, asked to stop through its terminate flag, then joined.
// Subclasses override Execute() and poll Terminated(). Nothing may throw out of Execute():
// a worker loop catches per iteration and logs. The thread itself is the system's (posix/ or
// windows/kvm_sync_thread.cpp): the standard library's threads cannot be given a stack size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class TKvmEvent {
 public:
  // Throws Exception when the system has no event left to give.
  TKvmEvent();
  ~TKvmEvent();
  TKvmEvent(const TKvmEvent&) = delete;
  TKvmEvent& operator=(const TKvmEvent&) = delete;

  void Set();
  // Waits until the event is set or `timeoutMs` passed; consumes the signal.
  // Returns true when the event was set. timeoutMs < 0 waits without limit.
  bool Wait(int64_t timeoutMs);

 private:
  struct TState;  // the system's event
  std::unique_ptr<TState> state_;
};

// The waits of the threads that pace frames or pause briefly between tries. The server holds
// one (KvmSystemWaits() unless a test installs its own to see and drive every wait).
// Thread rules: any thread.
class IKvmWaits {
 public:
  virtual ~IKvmWaits() = default;
  // Waits until `event` is set (consuming the signal) or `ms` milliseconds passed; true when
  // the event was set. Ends on time to the millisecond.
  virtual bool WaitEvent(TKvmEvent& event, uint32_t ms) = 0;
  // Pauses `ms` milliseconds, to the millisecond; 0 gives up the processor once.
  virtual void Sleep(uint32_t ms) = 0;
  // Frames are being paced for viewers (true) or no viewer is ready any more (false). A
  // system whose precise waits need a raised timer resolution raises it only in between.
  virtual void SetPacing(bool on) = 0;
};

// The system's waits (the timed waits of TKvmEvent, a precise pause, and the timer resolution
// where it has to be raised). Lives as long as the process.
IKvmWaits& KvmSystemWaits();

// True when timed waits run on high-resolution waitable timers (Windows 10 1803 and later);
// false where ordinary waits are precise already (POSIX) or the raised resolution stands in.
bool KvmHighResolutionWaits();

class TKvmThread {
 public:
  // The stack size the system's worker threads use.
  static constexpr size_t kDefaultStackSize = 4u << 20;

  explicit TKvmThread(size_t stackSize = kDefaultStackSize) : stackSize_(stackSize) {}
  TKvmThread(const TKvmThread&) = delete;
  TKvmThread& operator=(const TKvmThread&) = delete;
  // The subclass's destructor must call Terminate() and WaitFor() first, while its own
  // members still exist; this destructor only joins as a last resort.
  virtual ~TKvmThread();

  // Creates the OS thread and runs Execute() on it. False when the thread could not be
  // created (it may be called again later). Call at most once successfully.
  bool Start();
  // Sets the terminate flag; Execute() is expected to notice it and return.
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Joins the thread if it was started. Idempotent.
  void WaitFor();
  // True once Execute() has returned (or the thread never started).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Started() const { return started_; }

  // Test hook: when positive, the next Start() calls fail and decrement it.
  static std::atomic<int> failNextStarts;

 protected:
  virtual void Execute() = 0;

 private:
  // The system half: creates the thread, with stackSize_, running Run() (false when it could
  // not), and joins it.
  bool CreateSystemThread();
  void JoinSystemThread();
  // What the new thread runs.
  void Run();

  const size_t stackSize_;
  uintptr_t thread_ = 0;  // the system's thread: a pthread_t (POSIX) or a HANDLE (Windows)
  bool started_ = false;  // owner thread only
  bool joined_ = false;   // owner thread only
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{true};
};
