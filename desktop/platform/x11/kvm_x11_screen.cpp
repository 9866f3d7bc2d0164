#include "kvm_x11_screen.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "kvm_utf16.h"
#include "kvm_x11_display.h"

namespace {

bool HasRandr15(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event, &error)) return false;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

bool KvmX11Monitors(Display* display, std::vector<TKvmX11Monitor>& monitors) {
  monitors.clear();
  if (!display) return false;
  const int screen = DefaultScreen(display);
  if (HasRandr15(display)) {
    TKvmX11ErrorTrap trap(display);
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
    for (int i = 0; list && i < count; ++i) {
      const XRRMonitorInfo& m = list[i];
      if (m.width <= 0 || m.height <= 0 || m.name == 0) continue;
      TKvmX11Monitor out;
      out.Handle = m.name;
      if (char* name = XGetAtomName(display, m.name)) {
        out.Name = name;
        XFree(name);
      }
      out.Left = m.x, out.Top = m.y, out.Width = m.width, out.Height = m.height;
      out.Primary = m.primary;
      out.Output = m.noutput > 0 ? m.outputs[0] : 0;
      monitors.push_back(std::move(out));
    }
    if (list) XRRFreeMonitors(list);
  }
  if (monitors.empty()) {
    TKvmX11Monitor whole;
    whole.Handle = KvmX11ScreenMonitor;
    whole.Name = "screen";
    KvmX11ScreenSize(display, &whole.Width, &whole.Height);
    whole.Primary = true;
    monitors.push_back(whole);
  } else if (std::none_of(monitors.begin(), monitors.end(), [](auto& m) { return m.Primary; })) {
    monitors.front().Primary = true;
  }
  return true;
}

bool KvmX11ScreenSize(Display* display, int32_t* width, int32_t* height) {
  *width = *height = 0;
  if (!display) return false;
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth))
    return false;
  *width = int32_t(w);
  *height = int32_t(h);
  return true;
}

bool TKvmX11Screen::EnumMonitors(TKvmMonitorEnumProc proc, void* user) {
  std::vector<TKvmX11Monitor> monitors;
  if (!proc || !KvmX11Monitors(KvmX11Display(), monitors)) return false;
  for (const auto& m : monitors)
    if (!proc(m.Handle, user)) break;
  return true;
}

bool TKvmX11Screen::GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) {
  std::vector<TKvmX11Monitor> monitors;
  if (monitor == 0 || !KvmX11Monitors(KvmX11Display(), monitors)) return false;
  for (const auto& m : monitors) {
    if (m.Handle != monitor) continue;
    info.Monitor = {m.Left, m.Top, m.Left + m.Width, m.Top + m.Height};
    info.Work = info.Monitor;  // X has no task bar the server knows of
    info.Primary = m.Primary;
    info.Device = KvmUtf8ToUtf16(m.Name);
    return true;
  }
  return false;
}

int32_t TKvmX11Screen::GetSystemMetric(TKvmSystemMetric metric) {
  Display* display = KvmX11Display();
  if (!display) return 0;
  int32_t width = 0, height = 0;
  switch (metric) {
    case TKvmSystemMetric::VirtualScreenLeft:
    case TKvmSystemMetric::VirtualScreenTop:
      return 0;
    case TKvmSystemMetric::VirtualScreenWidth:
      KvmX11ScreenSize(display, &width, &height);
      return width;
    case TKvmSystemMetric::VirtualScreenHeight:
      KvmX11ScreenSize(display, &width, &height);
      return height;
    case TKvmSystemMetric::PrimaryScreenWidth:
    case TKvmSystemMetric::PrimaryScreenHeight: {
      std::vector<TKvmX11Monitor> monitors;
      if (!KvmX11Monitors(display, monitors)) return 0;
      for (const auto& m : monitors)
        if (m.Primary) return metric == TKvmSystemMetric::PrimaryScreenWidth ? m.Width : m.Height;
      return 0;
    }
  }
  return 0;
}
