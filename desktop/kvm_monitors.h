// kvm_monitors: the monitors of the desktop and the capture target.
//
// The list of monitors always starts with the whole virtual desktop (entry 0, handle 0,
// named "Entire virtual desktop"); entries 1 and up are the monitors in the order the
// system enumerates them. A user's monitor index (--monitor) indexes this list.
//
// The capture target is one entry of that list, chosen once at start-up by SelectMonitor and
// kept as a locked copy. The capture back-ends call RefreshCurrentMonitor before every frame;
// it re-enumerates at most once per second (enumeration costs system calls) and follows the
// chosen monitor by its handle, so a monitor that moves keeps being captured, one that is
// unplugged makes the target invalid, and one that comes back with the same handle is
// captured again.
//
// Time is KvmPlatform().Clock; the monitors come from KvmPlatform().Display (when no display
// service is installed, the list holds only an empty entry 0).
//
// Thread rules: SelectMonitor runs once on the main thread before any other thread uses the
// target. Everything else may run on any thread. The monitor lock guards the unit's state; it
// is held only to copy or store it and is always the last lock taken (callers may hold the
// server lock). Enumeration and the DPI call run outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvm_coords.h"

struct TKvmMonitor {
  uint64_t Handle = 0;  // the system's monitor handle widened to 64 bits; 0 for entry 0
  std::string Name;     // device name in UTF-8, or "Entire virtual desktop" for entry 0
  TKvmRect Rect;        // the monitor (or the virtual screen for entry 0)
  int32_t PixelWidth = 0;   // source size for capture sizing: always Rect.Width
  int32_t PixelHeight = 0;  // always Rect.Height
};

using TKvmMonitors = std::vector<TKvmMonitor>;

// The unit's state: the capture target. One instance per process, KvmMonitorUnit().
struct TKvmMonitorUnit {
  std::mutex MonitorLock;
  // guarded by MonitorLock
  TKvmMonitor CurrentMonitor;  // copy of the target; empty (invalid) until selected
  int32_t CurrentIndex = 0;    // index chosen by SelectMonitor
  uint64_t SelectedHandle = 0; // handle of the chosen entry
  uint64_t LastRefresh = 0;    // clock time of the last selection or re-enumeration

  // Back to the initial state (tests).
  void Reset();
};

TKvmMonitorUnit& KvmMonitorUnit();

// Makes the process DPI-aware (per monitor, version 2, else system-wide) before monitor
// coordinates are read. Results are ignored; only the first call of the process matters.
void EnableDpiAwareness();

// Replaces `list` with a fresh enumeration: entry 0 from the virtual-screen metrics, then one
// entry per monitor whose information could be read (a monitor that cannot be read is left
// out and the following ones take the next indexes).
void EnumerateMonitors(TKvmMonitors& list);

// The enumeration callback: appends `monitor` to the TKvmMonitors at `user` when its
// information can be read. Always true (the enumeration goes on).
bool MonitorEnumProc(uint64_t monitor, void* user);

// Chooses the capture target from a fresh enumeration. False with
// err = "Monitor not found. Use --list-monitors." when the index is out of the list or the
// entry has no area; the state is then unchanged.
bool SelectMonitor(int32_t index, std::string& err);

// A copy of the capture target, name included.
void GetCurrentMonitor(TKvmMonitor& monitor);

// Called before every captured frame. Within 1000 ms of the last selection or refresh it only
// reports whether the kept target is valid. Otherwise it enumerates again and updates the
// target: entry 0 (current metrics) when index 0 was chosen, else the monitor with the chosen
// handle, wherever it now is in the list; when that monitor is gone the target's width and
// height become 0. Result: whether the target's rectangle is valid.
bool RefreshCurrentMonitor();

// RefreshCurrentMonitor without the interval: enumerates now. For a caller about to open
// something for the target's size (a duplication is made for the monitor as it is now; a
// target up to a second old may describe the monitor before a mode change).
bool RefreshCurrentMonitorNow();

// The line that tells a viewer how the captured image divides into monitors:
//   "MONITOR_LAYOUT 0 0 0" when the target is invalid;
//   "MONITOR_LAYOUT 1 W H 0 0 W H" for one monitor (or a desktop with a single monitor);
//   "MONITOR_LAYOUT n W H" then " dx dy w h" per monitor when the whole desktop with several
//   monitors is captured, offsets relative to the desktop's top-left corner.
// For the whole desktop the size, origin and monitors all come from one fresh enumeration,
// so the offsets always agree with the size even right after a layout change.
void MonitorLayoutText(std::string& text);

// Prints every entry of a fresh enumeration on standard output, one line each:
// "<index>: <name> <width>x<height> origine <left>,<top>".
void ListMonitors();
