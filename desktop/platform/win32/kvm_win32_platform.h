// kvm_win32_platform: every win32 service of the platform layer, owned together and
// installed at once (the Windows program's counterpart of TKvmX11Platform).
//
//   TKvmWin32Platform desktop;   // lives until every back-end thread has stopped
//   ... run the server ...
//
// The constructor installs the services through a TKvmPlatformScope (the real clock stays);
// the destructor restores what was installed before. Construct and destroy on the main
// thread, before and after the back-end runs. The services hold no state of their own, so
// constructing them touches no system object.
#pragma once

#include <memory>

#include "kvm_platform.h"
#include "kvm_win32_clipboard.h"
#include "kvm_win32_cursor.h"
#include "kvm_win32_display.h"
#include "kvm_win32_duplication.h"
#include "kvm_win32_gdi.h"
#include "kvm_win32_input.h"
#include "kvm_win32_session.h"

class TKvmWin32Platform {
 public:
  TKvmWin32Platform();
  ~TKvmWin32Platform();
  TKvmWin32Platform(const TKvmWin32Platform&) = delete;
  TKvmWin32Platform& operator=(const TKvmWin32Platform&) = delete;

  // The services as installed.
  TKvmPlatform Services();

  TKvmWin32Display Display;
  TKvmWin32Session Session;
  TKvmWin32Gdi Gdi;
  TKvmWin32Cursor Cursor;
  TKvmWin32Input Input;
  TKvmWin32Duplication Duplication;
  TKvmWin32Clipboard Clipboard;

 private:
  std::unique_ptr<TKvmPlatformScope> scope_;
};
