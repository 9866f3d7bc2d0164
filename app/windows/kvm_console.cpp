// Stop requests on Windows: the console control events, through SetConsoleCtrlHandler.
#include "kvm_console.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kvm_console_windows.h"
#include "kvm_main.h"

namespace {

// Set once the main block has freed the server; the handler of a closing console waits on it.
std::mutex g_stoppedLock;
std::condition_variable g_stoppedChanged;
bool g_stopped = false;  // guarded by g_stoppedLock

bool EndsTheProcessOnReturn(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace

// The console's event codes are the ones ConsoleCtrlHandler takes.
static_assert(CTRL_C_EVENT == KvmCtrlCEvent && CTRL_BREAK_EVENT == KvmCtrlBreakEvent &&
              CTRL_CLOSE_EVENT == KvmCloseEvent && CTRL_LOGOFF_EVENT == KvmLogoffEvent &&
              CTRL_SHUTDOWN_EVENT == KvmShutdownEvent);

BOOL KvmAnswerConsoleEvent(DWORD event, unsigned holdMs) {
  if (!ConsoleCtrlHandler(event)) return FALSE;
  if (EndsTheProcessOnReturn(event)) {
    std::unique_lock<std::mutex> lock(g_stoppedLock);
    g_stoppedChanged.wait_for(lock, std::chrono::milliseconds(holdMs), [] { return g_stopped; });
  }
  return TRUE;
}

BOOL WINAPI KvmConsoleRoutine(DWORD event) {
  return KvmAnswerConsoleEvent(event, kKvmConsoleStopWaitMs);
}

void InstallConsoleCtrlHandler() {
  {
    std::lock_guard<std::mutex> lock(g_stoppedLock);
    g_stopped = false;
  }
  // The system keeps a list of routines: ours goes on it once, however often the main block runs.
  static const bool installed = SetConsoleCtrlHandler(KvmConsoleRoutine, TRUE) != FALSE;
  (void)installed;
}

void KvmConsoleStopped() {
  {
    std::lock_guard<std::mutex> lock(g_stoppedLock);
    g_stopped = true;
  }
  g_stoppedChanged.notify_all();
}
