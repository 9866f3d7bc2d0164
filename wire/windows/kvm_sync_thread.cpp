// TKvmThread's system half on Windows: a thread of the C run-time library (_beginthreadex, so
// that the library's per-thread state is set up) with the stack size asked for.
#include <process.h>
#include <windows.h>

#include "kvm_sync.h"

bool TKvmThread::CreateSystemThread() {
  const uintptr_t thread = _beginthreadex(
      nullptr, static_cast<unsigned>(stackSize_),
      [](void* self) -> unsigned {
        static_cast<TKvmThread*>(self)->Run();
        return 0;
      },
      this, 0, nullptr);
  if (thread == 0) return false;
  thread_ = thread;
  return true;
}

void TKvmThread::JoinSystemThread() {
  const HANDLE thread = reinterpret_cast<HANDLE>(thread_);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  thread_ = 0;
}
