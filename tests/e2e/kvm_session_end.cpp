// Tells the running vimbrix-server.exe that the session ends, as Windows does at a logoff:
// WM_QUERYENDSESSION, then WM_ENDSESSION, to its session-end window (found as a top-level
// window of its class). Prints each answer on a line ("QUERYENDSESSION 1", "ENDSESSION 0");
// exit code 0 when both were delivered, 1 when the window is not there or a message failed.
#include <windows.h>

#include <cstdio>

#include "kvm_console_windows.h"

int main() {
  const HWND window = FindWindowW(kKvmSessionEndClass, nullptr);
  if (window == nullptr) {
    std::puts("NO WINDOW");
    return 1;
  }
  // Answers come back within the server's hold (a few seconds); this bound is only a backstop.
  constexpr UINT kBackstopMs = 60000;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                           kBackstopMs, &answer))
    return 1;
  std::printf("QUERYENDSESSION %d\n", int(answer));
  if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, kBackstopMs,
                           &answer))
    return 1;
  std::printf("ENDSESSION %d\n", int(answer));
  return 0;
}
