#include "kvm_sync.h"

#include <chrono>

void TKvmEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    signaled_ = true;
  }
  cv_.notify_one();
}

bool TKvmEvent::Wait(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (timeoutMs < 0) {
    cv_.wait(lock, [this] { return signaled_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signaled_; })) {
    return false;
  }
  signaled_ = false;
  return true;
}

std::atomic<int> TKvmThread::failNextStarts{0};

TKvmThread::~TKvmThread() {
  Terminate();
  WaitFor();
}

bool TKvmThread::Start() {
  if (started_) return true;
  int pending = failNextStarts.load();
  while (pending > 0) {
    if (failNextStarts.compare_exchange_weak(pending, pending - 1)) return false;
  }
  finished_.store(false, std::memory_order_release);
  if (!CreateSystemThread()) {
    finished_.store(true, std::memory_order_release);
    return false;
  }
  started_ = true;
  return true;
}

void TKvmThread::WaitFor() {
  if (!started_ || joined_) return;
  JoinSystemThread();
  joined_ = true;
}

void TKvmThread::Run() {
  Execute();
  finished_.store(true, std::memory_order_release);
}
