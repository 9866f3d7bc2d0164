// The console's settings while the program runs: see TKvmConsoleModes.
#include <windows.h>

#include "kvm_console_windows.h"

TKvmConsoleModes::TKvmConsoleModes() {
  const UINT codePage = GetConsoleOutputCP();  // 0 without a console
  if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    outputCodePage_ = codePage;
  }
  // Not inheritable, like every handle of the process.
  input_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (input_ == INVALID_HANDLE_VALUE) return;
  // QuickEdit changes only together with ENABLE_EXTENDED_FLAGS; without QuickEdit in it.
  if (!GetConsoleMode(input_, &inputMode_) ||
      !SetConsoleMode(input_,
                      (inputMode_ | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE))) {
    CloseHandle(input_);
    input_ = INVALID_HANDLE_VALUE;
  }
}

TKvmConsoleModes::~TKvmConsoleModes() {
  if (input_ != INVALID_HANDLE_VALUE) {
    // With ENABLE_EXTENDED_FLAGS, so that QuickEdit is put back as it was too.
    SetConsoleMode(input_, inputMode_ | ENABLE_EXTENDED_FLAGS);
    CloseHandle(input_);
  }
  if (outputCodePage_ != 0) SetConsoleOutputCP(outputCodePage_);
}
