#include "kvm_win32_platform.h"

TKvmWin32Platform::TKvmWin32Platform() {
  scope_ = std::make_unique<TKvmPlatformScope>(Services());
}

TKvmWin32Platform::~TKvmWin32Platform() { scope_.reset(); }

TKvmPlatform TKvmWin32Platform::Services() {
  TKvmPlatform platform = KvmPlatform();
  if (scope_) return platform;  // already installed: the registry holds ours
  platform.Display = &Display;
  platform.Session = &Session;
  platform.Gdi = &Gdi;
  platform.Cursor = &Cursor;
  platform.Input = &Input;
  platform.Duplication = &Duplication;
  platform.Clipboard = &Clipboard;
  return platform;
}
