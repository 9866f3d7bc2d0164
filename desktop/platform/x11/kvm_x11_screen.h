// kvm_x11_screen: the display service on X11, and the monitor query the x11 capture services
// share.
//
// The X screen is the virtual desktop, its origin (0, 0). Its monitors are the RANDR 1.5
// monitors (XRRGetMonitors, active ones), in RANDR's order; a monitor's handle is its name
// atom, stable while the monitor exists, and its device name is that name. Without RANDR
// monitors the whole screen is one primary monitor with the handle KvmX11ScreenMonitor.
// X coordinates are physical pixels already: both DPI calls succeed and change nothing.
//
// Thread rules: every call is safe from any thread; each uses the calling thread's own
// connection (KvmX11Display()) and keeps no state.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvm_platform_display.h"

// The handle of the whole screen when RANDR reports no monitor (never an atom: atoms fit in
// 29 bits).
inline constexpr uint64_t KvmX11ScreenMonitor = uint64_t(1) << 32;

// One monitor as RANDR reports it.
struct TKvmX11Monitor {
  uint64_t Handle = 0;  // name atom, or KvmX11ScreenMonitor
  std::string Name;
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Primary = false;  // the RANDR primary; the first monitor when none is
  uint64_t Output = 0;   // the first RANDR output showing it; 0 for a virtual monitor
};

// The screen's monitors on `display`, in RANDR's order (at least one while the display is
// open). False when `display` is null. Round trips to the server; calling thread's display.
bool KvmX11Monitors(Display* display, std::vector<TKvmX11Monitor>& monitors);

// The current size of the screen (the root window's geometry, not Xlib's cached size, which
// lags behind a resize). False, both 0, when `display` is null or the query fails.
bool KvmX11ScreenSize(Display* display, int32_t* width, int32_t* height);

class TKvmX11Screen : public IKvmDisplayApi {
 public:
  bool EnumMonitors(TKvmMonitorEnumProc proc, void* user) override;
  bool GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) override;
  int32_t GetSystemMetric(TKvmSystemMetric metric) override;
  TKvmDpiResult SetPerMonitorDpiAwareV2() override { return TKvmDpiResult::Done; }
  TKvmDpiResult SetSystemDpiAware() override { return TKvmDpiResult::Done; }
};
