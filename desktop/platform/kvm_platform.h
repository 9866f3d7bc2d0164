// kvm_platform: the one seam between the desktop back-end and the operating system.
//
// The back-end's logic is written against the Windows calls it needs; every such call goes
// through a small service interface declared in its own header (kvm_platform_<service>.h),
// shaped like the calls it stands for: same inputs, same results, same failure cases.
// Each service has one implementation per platform, side by side:
//   sim/  a simulated Windows desktop, in memory and deterministic (tests);
//   x11/  the real desktop on Linux through X11;
//   win32/ the real Windows calls (user32, gdi32, kernel32, Direct3D 11 and DXGI).
//
// The process installs its implementation once at start-up; units reach the services only
// through KvmPlatform(). Tests install simulated services with TKvmPlatformScope.
//
// Lifecycle: install before any back-end call, uninstall only after every thread that uses
// the back-end has stopped. The registry itself is not locked: it must not change while the
// back-end runs. Each service states its own thread rules.
#pragma once

#include "kvm_clock.h"

// Services, each declared in its own header.
class IKvmDisplayApi;      // monitors, virtual-screen metrics, DPI awareness
class IKvmSessionApi;      // session id and state, process token, input desktop
class IKvmGdiApi;          // screen device contexts, DIB sections, blits
class IKvmCursorApi;       // cursor information and bitmaps
class IKvmInputApi;        // SendInput, key mapping, workstation lock, secure attention
class IKvmDuplicationApi;  // desktop duplication (adapters, outputs, frames)
class IKvmClipboardApi;    // clipboard and its message-only window

struct TKvmPlatform {
  IKvmClock* Clock = nullptr;
  IKvmDisplayApi* Display = nullptr;
  IKvmSessionApi* Session = nullptr;
  IKvmGdiApi* Gdi = nullptr;
  IKvmCursorApi* Cursor = nullptr;
  IKvmInputApi* Input = nullptr;
  IKvmDuplicationApi* Duplication = nullptr;
  IKvmClipboardApi* Clipboard = nullptr;
};

// The installed services. A service that was never installed is null; the real clock is
// installed by default.
TKvmPlatform& KvmPlatform();

// Installs `platform` and restores the previous one on destruction (tests, start-up).
class TKvmPlatformScope {
 public:
  explicit TKvmPlatformScope(const TKvmPlatform& platform);
  ~TKvmPlatformScope();
  TKvmPlatformScope(const TKvmPlatformScope&) = delete;
  TKvmPlatformScope& operator=(const TKvmPlatformScope&) = delete;

 private:
  TKvmPlatform saved_;
};
