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
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackSize_);
  finished_.store(false, std::memory_order_release);
  int rc = pthread_create(&thread_, &attr, &TKvmThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    finished_.store(true, std::memory_order_release);
    return false;
  }
  started_ = true;
  return true;
}

void TKvmThread::WaitFor() {
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

void* TKvmThread::Trampoline(void* self) {
  auto* thread = static_cast<TKvmThread*>(self);
  thread->Execute();
  thread->finished_.store(true, std::memory_order_release);
  return nullptr;
}
