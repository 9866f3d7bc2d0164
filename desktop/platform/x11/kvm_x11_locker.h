// kvm_x11_locker: the screen locker a lock request starts, one at a time, and the one thread
// that reaps it.
//
// A lock request starts a locker only while none runs. A request made while one runs is
// answered from that one (true) and starts nothing: however fast the requests come, at most
// one locker process exists, and a locker that starts but cannot lock (xdg-screensaver on a
// desktop it does not know) cannot pile up processes.
//
// The start itself is the function given at construction (the input service walks its list
// of lockers; tests start what they like). It runs on the requesting thread under the
// runner's own lock, so concurrent requests wait for it and are answered from the locker it
// started; the caller must hold no lock of its own that others wait for (the server calls
// this without its lock).
//
// One reaper thread, started with the first locker, serves every locker: it waits for the
// running one to end (on a pidfd, or with a look every 100 ms where the kernel has none),
// reaps it and forgets it in one step under the lock, then waits for the next. Destruction
// stops the reaper at once; a locker still running is left running (it holds the user's
// screen) and is not reaped by this process.
//
// Thread rules: every call is safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TKvmX11LockerRunner {
 public:
  // Starts one locker and returns its process id, or a value <= 0 when none started.
  using TStart = std::function<int()>;

  explicit TKvmX11LockerRunner(TStart start);
  ~TKvmX11LockerRunner();
  TKvmX11LockerRunner(const TKvmX11LockerRunner&) = delete;
  TKvmX11LockerRunner& operator=(const TKvmX11LockerRunner&) = delete;

  // True when a locker runs: the one already running, else the one started now. False when
  // none ran and none could be started (or no reaper thread could be had).
  bool Lock();

  // The process id of the locker running now; 0 when none (an ended one counts as running
  // until it is reaped).
  int Running() const;
  // The process id of the last locker started; 0 before the first.
  int LastStarted() const;

 private:
  void Reap();

  const TStart start_;
  int stopFd_ = -1;  // an eventfd written once by the destructor: wakes the reaper's poll

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // guarded by mu_
  int running_ = 0;
  int lastStarted_ = 0;
  bool stopping_ = false;
  std::thread reaper_;  // started with the first locker; joined by the destructor
};
