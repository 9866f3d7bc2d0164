// TKvmThread's system half on POSIX systems: a pthread with the stack size asked for.
#include <pthread.h>

#include <cstring>

#include "kvm_sync.h"

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a pthread_t is kept in a uintptr_t");

bool TKvmThread::CreateSystemThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackSize_);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* self) -> void* {
        static_cast<TKvmThread*>(self)->Run();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  thread_ = 0;
  std::memcpy(&thread_, &thread, sizeof thread);
  return true;
}

void TKvmThread::JoinSystemThread() {
  pthread_t thread;
  std::memcpy(&thread, &thread_, sizeof thread);
  pthread_join(thread, nullptr);
}
