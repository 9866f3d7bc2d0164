#include "kvm_x11_locker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

// How often the reaper looks at a locker when it has no descriptor to wait on (a kernel
// older than pidfds, or no eventfd for the stop).
constexpr int kLookWithoutPidFdMs = 100;

// A descriptor that becomes readable once `pid` has ended (always close-on-exec); -1 when
// the kernel gives none.
int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Reaps `pid` if it has ended, without waiting. True when it is gone: reaped now, or no
// longer a child to wait for.
bool ReapIfEnded(int pid) {
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

TKvmX11LockerRunner::TKvmX11LockerRunner(TStart start)
    : start_(std::move(start)), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TKvmX11LockerRunner::~TKvmX11LockerRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
  }
  if (reaper_.joinable()) reaper_.join();
  if (stopFd_ >= 0) close(stopFd_);
}

bool TKvmX11LockerRunner::Lock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ > 0) return true;
  if (!reaper_.joinable()) {
    try {
      reaper_ = std::thread([this] { Reap(); });
    } catch (...) {
      return false;  // a locker nobody would reap is not started
    }
  }
  const int pid = start_();
  if (pid <= 0) return false;
  running_ = lastStarted_ = pid;
  wake_.notify_one();
  return true;
}

int TKvmX11LockerRunner::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int TKvmX11LockerRunner::LastStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastStarted_;
}

void TKvmX11LockerRunner::Reap() {
  int pidfd = -1;
  int pidfdOf = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || running_ > 0; });
    if (stopping_) break;
    const int pid = running_;
    // Reaped and forgotten in one step: whoever sees the process gone finds no locker
    // running, and the next request starts one.
    if (ReapIfEnded(pid)) {
      running_ = 0;
      if (pidfd >= 0) close(pidfd);
      pidfd = -1;
      pidfdOf = 0;
      continue;
    }
    if (pidfdOf != pid) {
      pidfd = OpenPidFd(pid);
      pidfdOf = pid;
    }
    lock.unlock();
    // Until the locker ends or the destructor writes the stop descriptor (poll skips a
    // descriptor of -1).
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const bool waitable = stopFd_ >= 0 && pidfd >= 0;
    poll(fds, 2, waitable ? -1 : kLookWithoutPidFdMs);
    lock.lock();
  }
  if (pidfd >= 0) close(pidfd);
}
