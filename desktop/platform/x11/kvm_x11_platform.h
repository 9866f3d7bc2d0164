// kvm_x11_platform: every x11 service of the platform layer, owned together and installed at
// once.
//
//   if (KvmX11DisplayAvailable()) {
//     TKvmX11Platform x11;   // lives until every back-end thread has stopped
//     ... run the server ...
//   }
//
// The constructor installs the services through a TKvmPlatformScope (the real clock stays);
// the destructor restores what was installed before. Construct and destroy on the main thread, before and after the
// back-end runs.
#pragma once

#include <memory>

#include "kvm_platform.h"
#include "kvm_x11_clipboard.h"
#include "kvm_x11_cursor.h"
#include "kvm_x11_duplication.h"
#include "kvm_x11_gdi.h"
#include "kvm_x11_input.h"
#include "kvm_x11_screen.h"
#include "kvm_x11_session.h"

class TKvmX11Platform {
 public:
  TKvmX11Platform();
  ~TKvmX11Platform();
  TKvmX11Platform(const TKvmX11Platform&) = delete;
  TKvmX11Platform& operator=(const TKvmX11Platform&) = delete;

  // The services as installed.
  TKvmPlatform Services();

  TKvmX11Screen Screen;
  TKvmX11Session Session;
  TKvmX11Gdi Gdi;
  TKvmX11Cursor Cursor;
  TKvmX11Input Input;
  TKvmX11Duplication Duplication;
  TKvmX11Clipboard Clipboard;

 private:
  std::unique_ptr<TKvmPlatformScope> scope_;
};
