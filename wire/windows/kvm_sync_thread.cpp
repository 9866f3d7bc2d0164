// TKvmThread's system half on Windows: a thread of the C run-time library (_beginthreadex, so
// that the library's per-thread state is set up) with the stack size asked for, as the size
// reserved: without STACK_SIZE_PARAM_IS_A_RESERVATION the size is the stack's initial commit,
// and every worker would count its whole stack (megabytes) against the system's commit limit
// from the start; reserved, the stack is committed page by page as it grows, like the main
// thread's.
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
      this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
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
