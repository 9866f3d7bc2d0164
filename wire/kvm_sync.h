// kvm_sync: the two threading primitives the workers are built from.
//
// TKvmEvent is an auto-reset event: Set() lets exactly one Wait() through (or the next one,
// if nobody waits yet) and the event clears itself as that wait returns.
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
#include <mutex>

class TKvmEvent {
 public:
  TKvmEvent() = default;
  TKvmEvent(const TKvmEvent&) = delete;
  TKvmEvent& operator=(const TKvmEvent&) = delete;

  void Set();
  // Waits until the event is set or `timeoutMs` passed; consumes the signal.
  // Returns true when the event was set. timeoutMs < 0 waits without limit.
  bool Wait(int64_t timeoutMs);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;  // guarded by mu_
};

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
