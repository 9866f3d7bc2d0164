// kvm_platform_display: the display service, the monitors of the desktop as the window system
// reports them.
//
// The calls are those the monitor unit makes: enumerate the monitors (each reported once, in
// the system's order, by an opaque handle), read one monitor's rectangle and device name,
// read the metrics of the virtual screen, and declare the process DPI-aware before any
// coordinate is read.
//
// Coordinates are virtual-desktop pixels: the primary monitor's top-left corner is (0, 0) and
// other monitors may lie at negative coordinates.
//
// Implementations:
//   win32: EnumDisplayMonitors, GetMonitorInfoW with a MONITORINFOEXW, GetSystemMetrics, and
//          SetProcessDpiAwarenessContext / SetProcessDPIAware looked up in user32.
//   x11:   RANDR 1.5 monitors (XRRGetMonitors; the handle is the monitor's name atom, the
//          device name its text), the root window's geometry as the virtual screen, the
//          primary RANDR monitor as the primary screen; X11 coordinates are already physical
//          pixels, so both DPI calls report success and change nothing.
//   sim:   the monitors and screen of a TKvmSimDesktop (sim/kvm_sim_display.h).
//
// Thread rules: every call is safe from any thread, concurrently; nothing here keeps state
// for the caller.
#pragma once

#include <cstdint>
#include <string>

// A rectangle as the window system gives it: edges, the right and bottom ones exclusive.
struct TKvmScreenRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

// What the system knows about one monitor.
struct TKvmMonitorInfo {
  TKvmScreenRect Monitor;  // the whole monitor
  TKvmScreenRect Work;     // the monitor without task bars
  bool Primary = false;
  std::u16string Device;  // device name in UTF-16, e.g. u"\\.\DISPLAY1"; may be empty
};

// The metrics the back-end reads. A metric the system cannot give reads as 0.
enum class TKvmSystemMetric {
  VirtualScreenLeft,    // left edge of the bounding box of all monitors
  VirtualScreenTop,     // top edge of it
  VirtualScreenWidth,   // its width
  VirtualScreenHeight,  // its height
  PrimaryScreenWidth,   // width of the primary monitor
  PrimaryScreenHeight,  // height of the primary monitor
};

// Outcome of a DPI-awareness call.
enum class TKvmDpiResult {
  Unavailable,  // the system does not offer this call; nothing was done
  Failed,       // the call exists and refused (for instance: awareness already set)
  Done,
};

// Called once per monitor during EnumMonitors. `monitor` is never 0 and stays valid while
// the monitor is attached; `user` is EnumMonitors' argument. Return false to stop.
using TKvmMonitorEnumProc = bool (*)(uint64_t monitor, void* user);

class IKvmDisplayApi {
 public:
  virtual ~IKvmDisplayApi() = default;

  // Calls `proc` for every attached monitor, in the system's order. False when the
  // enumeration itself failed (callbacks may have run before the failure).
  virtual bool EnumMonitors(TKvmMonitorEnumProc proc, void* user) = 0;

  // Fills `info` for a monitor handle. False (info unspecified) when the handle is not an
  // attached monitor any more or the system refuses.
  virtual bool GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) = 0;

  // One metric; 0 when unavailable (no interactive desktop).
  virtual int32_t GetSystemMetric(TKvmSystemMetric metric) = 0;

  // Declares the process per-monitor DPI-aware, version 2 (coordinates in physical pixels
  // on every monitor).
  virtual TKvmDpiResult SetPerMonitorDpiAwareV2() = 0;
  // The older, system-wide DPI awareness.
  virtual TKvmDpiResult SetSystemDpiAware() = 0;
};
