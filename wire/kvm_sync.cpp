#include "kvm_sync.h"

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
