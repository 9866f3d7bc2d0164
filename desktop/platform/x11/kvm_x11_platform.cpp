#include "kvm_x11_platform.h"

TKvmX11Platform::TKvmX11Platform() { scope_ = std::make_unique<TKvmPlatformScope>(Services()); }

TKvmX11Platform::~TKvmX11Platform() { scope_.reset(); }

TKvmPlatform TKvmX11Platform::Services() {
  TKvmPlatform platform = KvmPlatform();
  if (scope_) return platform;  // already installed: the registry holds ours
  platform.Display = &Screen;
  platform.Session = &Session;
  platform.Gdi = &Gdi;
  platform.Cursor = &Cursor;
  platform.Input = &Input;
  platform.Duplication = &Duplication;
  platform.Clipboard = &Clipboard;
  return platform;
}
