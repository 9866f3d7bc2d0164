#include "kvm_monitors.h"

#include <cstdio>

#include "kvm_base.h"
#include "kvm_platform.h"
#include "kvm_platform_display.h"

namespace {

// A fresh enumeration at most this often: the capture back-ends ask before every frame.
constexpr uint64_t kRefreshIntervalMs = 1000;

const char kEntireDesktop[] = "Entire virtual desktop";
const char kMonitorNotFound[] = "Monitor not found. Use --list-monitors.";

uint64_t NowMs() { return KvmPlatform().Clock->NowMs(); }


// A device name as the system stores it (UTF-16, possibly NUL-terminated) in UTF-8. An
// unpaired surrogate becomes U+FFFD.
std::string DeviceNameUtf8(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size() && name[i] != 0; ++i) {
    uint32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(name[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

TKvmRect RectFromEdges(const TKvmScreenRect& r) {
  return {r.Left, r.Top, int32_t(int64_t(r.Right) - r.Left), int32_t(int64_t(r.Bottom) - r.Top)};
}

std::string SingleMonitorLayout(int32_t w, int32_t h) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "MONITOR_LAYOUT 1 %d %d 0 0 %d %d", w, h, w, h);
  return buf;
}

}  // namespace

void TKvmMonitorUnit::Reset() {
  std::lock_guard<std::mutex> lock(MonitorLock);
  CurrentMonitor = TKvmMonitor();
  CurrentIndex = 0;
  SelectedHandle = 0;
  LastRefresh = 0;
}

TKvmMonitorUnit& KvmMonitorUnit() {
  static TKvmMonitorUnit unit;
  return unit;
}

void EnableDpiAwareness() {
  IKvmDisplayApi* display = KvmPlatform().Display;
  if (!display) return;
  if (display->SetPerMonitorDpiAwareV2() == TKvmDpiResult::Unavailable)
    display->SetSystemDpiAware();
}

bool MonitorEnumProc(uint64_t monitor, void* user) {
  auto& list = *static_cast<TKvmMonitors*>(user);
  TKvmMonitorInfo info;
  if (!KvmPlatform().Display->GetMonitorInfo(monitor, info)) return true;  // skipped
  TKvmMonitor m;
  m.Handle = monitor;
  m.Name = DeviceNameUtf8(info.Device);
  m.Rect = RectFromEdges(info.Monitor);
  m.PixelWidth = m.Rect.Width;
  m.PixelHeight = m.Rect.Height;
  list.push_back(std::move(m));
  return true;
}

void EnumerateMonitors(TKvmMonitors& list) {
  list.clear();
  EnableDpiAwareness();
  TKvmMonitor desktop;
  desktop.Name = kEntireDesktop;
  IKvmDisplayApi* display = KvmPlatform().Display;
  if (display) {
    desktop.Rect = {display->GetSystemMetric(TKvmSystemMetric::VirtualScreenLeft),
                    display->GetSystemMetric(TKvmSystemMetric::VirtualScreenTop),
                    display->GetSystemMetric(TKvmSystemMetric::VirtualScreenWidth),
                    display->GetSystemMetric(TKvmSystemMetric::VirtualScreenHeight)};
  }
  desktop.PixelWidth = desktop.Rect.Width;
  desktop.PixelHeight = desktop.Rect.Height;
  list.push_back(std::move(desktop));
  // The result is not needed: whatever was appended before a failure is kept, entry 0 always.
  if (display) display->EnumMonitors(MonitorEnumProc, &list);
}

bool SelectMonitor(int32_t index, std::string& err) {
  err.clear();
  TKvmMonitors list;
  EnumerateMonitors(list);
  if (index < 0 || size_t(index) >= list.size() || !IsValidRect(list[size_t(index)].Rect)) {
    err = kMonitorNotFound;
    return false;
  }
  TKvmMonitorUnit& unit = KvmMonitorUnit();
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> lock(unit.MonitorLock);
  unit.CurrentMonitor = list[size_t(index)];
  unit.CurrentIndex = index;
  unit.SelectedHandle = list[size_t(index)].Handle;
  unit.LastRefresh = now;
  return true;
}

void GetCurrentMonitor(TKvmMonitor& monitor) {
  TKvmMonitorUnit& unit = KvmMonitorUnit();
  std::lock_guard<std::mutex> lock(unit.MonitorLock);
  monitor = unit.CurrentMonitor;
}

namespace {

bool Refresh(bool always) {
  TKvmMonitorUnit& unit = KvmMonitorUnit();
  int32_t index;
  uint64_t handle;
  const uint64_t start = NowMs();
  {
    std::lock_guard<std::mutex> lock(unit.MonitorLock);
    if (!always && start - unit.LastRefresh < kRefreshIntervalMs)
      return IsValidRect(unit.CurrentMonitor.Rect);
    index = unit.CurrentIndex;
    handle = unit.SelectedHandle;
  }

  TKvmMonitors list;
  EnumerateMonitors(list);
  const TKvmMonitor* found = nullptr;
  if (index == 0) {
    found = &list[0];
  } else {
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].Handle == handle) {
        found = &list[i];
        break;
      }
    }
  }

  const uint64_t now = NowMs();  // read again: enumeration takes time
  std::lock_guard<std::mutex> lock(unit.MonitorLock);
  if (found) {
    unit.CurrentMonitor = *found;
  } else {
    unit.CurrentMonitor.Rect.Width = 0;
    unit.CurrentMonitor.Rect.Height = 0;
  }
  unit.LastRefresh = now;
  return IsValidRect(unit.CurrentMonitor.Rect);
}

}  // namespace

bool RefreshCurrentMonitor() { return Refresh(false); }

bool RefreshCurrentMonitorNow() { return Refresh(true); }

void MonitorLayoutText(std::string& text) {
  TKvmMonitorUnit& unit = KvmMonitorUnit();
  int32_t index;
  TKvmMonitor target;
  {
    std::lock_guard<std::mutex> lock(unit.MonitorLock);
    index = unit.CurrentIndex;
    target = unit.CurrentMonitor;
  }
  text = "MONITOR_LAYOUT 0 0 0";
  if (!IsValidRect(target.Rect)) return;
  if (index != 0) {
    text = SingleMonitorLayout(target.Rect.Width, target.Rect.Height);
    return;
  }

  // The whole desktop: its size, origin and monitors from one enumeration, so that the
  // offsets describe the same layout as the size (the kept target may be up to a refresh
  // interval older than the list).
  TKvmMonitors list;
  EnumerateMonitors(list);
  const TKvmRect desk = list[0].Rect;
  if (!IsValidRect(desk)) return;
  if (list.size() < 2) {
    text = SingleMonitorLayout(desk.Width, desk.Height);
    return;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "MONITOR_LAYOUT %d %d %d", int(list.size() - 1), desk.Width,
                desk.Height);
  text = buf;
  for (size_t i = 1; i < list.size(); ++i) {
    const TKvmRect& r = list[i].Rect;
    std::snprintf(buf, sizeof buf, " %d %d %d %d", int32_t(int64_t(r.Left) - desk.Left),
                  int32_t(int64_t(r.Top) - desk.Top), r.Width, r.Height);
    text += buf;
  }
}

void ListMonitors() {
  TKvmMonitors list;
  EnumerateMonitors(list);
  for (size_t i = 0; i < list.size(); ++i) {
    const TKvmMonitor& m = list[i];
    char buf[96];
    std::snprintf(buf, sizeof buf, " %dx%d origine %d,%d", m.Rect.Width, m.Rect.Height,
                  m.Rect.Left, m.Rect.Top);
    KvmLog(std::to_string(i) + ": " + m.Name + buf);
  }
}
