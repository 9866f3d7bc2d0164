// The console's settings while the program runs: see TKvmConsoleModes.
#include <windows.h>

#include <atomic>

#include "kvm_console_windows.h"

namespace {

// What the living object changed. Written by its constructor before g_changed is set; read
// by whoever clears g_changed first.
HANDLE g_input = INVALID_HANDLE_VALUE;  // the console's input buffer, or none
DWORD g_inputMode = 0;                  // its mode before, when g_input is valid
UINT g_outputCodePage = 0;              // the code page before; 0 = left as it was
std::atomic<bool> g_changed{false};

}  // namespace

TKvmConsoleModes::TKvmConsoleModes() {
  g_input = INVALID_HANDLE_VALUE;
  g_outputCodePage = 0;
  const UINT codePage = GetConsoleOutputCP();  // 0 without a console
  if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_outputCodePage = codePage;
  }
  // Not inheritable, like every handle of the process.
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // QuickEdit changes only together with ENABLE_EXTENDED_FLAGS; without QuickEdit in it.
  if (input != INVALID_HANDLE_VALUE &&
      (!GetConsoleMode(input, &g_inputMode) ||
       !SetConsoleMode(input,
                       (g_inputMode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE)))) {
    CloseHandle(input);
    input = INVALID_HANDLE_VALUE;
  }
  g_input = input;
  g_changed.store(true);
}

TKvmConsoleModes::~TKvmConsoleModes() { KvmRestoreConsoleModes(); }

void KvmRestoreConsoleModes() noexcept {
  if (!g_changed.exchange(false)) return;
  if (g_input != INVALID_HANDLE_VALUE) {
    // With ENABLE_EXTENDED_FLAGS, so that QuickEdit is put back as it was too.
    SetConsoleMode(g_input, g_inputMode | ENABLE_EXTENDED_FLAGS);
    CloseHandle(g_input);
  }
  if (g_outputCodePage != 0) SetConsoleOutputCP(g_outputCodePage);
}
