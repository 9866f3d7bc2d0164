#include "kvm_win32_display.h"

#include <windows.h>

#include "kvm_win32_util.h"

namespace {

struct EnumContext {
  TKvmMonitorEnumProc Proc;
  void* User;
};

BOOL CALLBACK EachMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  const EnumContext& c = *reinterpret_cast<const EnumContext*>(param);
  return c.Proc(KvmWin32Handle(monitor), c.User) ? TRUE : FALSE;
}

TKvmScreenRect FromRect(const RECT& r) {
  TKvmScreenRect out;
  out.Left = r.left;
  out.Top = r.top;
  out.Right = r.right;
  out.Bottom = r.bottom;
  return out;
}

}  // namespace

bool TKvmWin32Display::EnumMonitors(TKvmMonitorEnumProc proc, void* user) {
  if (!proc) return false;
  EnumContext c{proc, user};
  return EnumDisplayMonitors(nullptr, nullptr, EachMonitor, reinterpret_cast<LPARAM>(&c)) != 0;
}

bool TKvmWin32Display::GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) {
  if (!monitor) return false;
  MONITORINFOEXW mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(KvmWin32Object<HMONITOR>(monitor), &mi)) return false;
  info.Monitor = FromRect(mi.rcMonitor);
  info.Work = FromRect(mi.rcWork);
  info.Primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
  info.Device = KvmWin32Text(mi.szDevice, CCHDEVICENAME);
  return true;
}

int32_t TKvmWin32Display::GetSystemMetric(TKvmSystemMetric metric) {
  int index = -1;
  switch (metric) {
    case TKvmSystemMetric::VirtualScreenLeft: index = SM_XVIRTUALSCREEN; break;
    case TKvmSystemMetric::VirtualScreenTop: index = SM_YVIRTUALSCREEN; break;
    case TKvmSystemMetric::VirtualScreenWidth: index = SM_CXVIRTUALSCREEN; break;
    case TKvmSystemMetric::VirtualScreenHeight: index = SM_CYVIRTUALSCREEN; break;
    case TKvmSystemMetric::PrimaryScreenWidth: index = SM_CXSCREEN; break;
    case TKvmSystemMetric::PrimaryScreenHeight: index = SM_CYSCREEN; break;
  }
  return index < 0 ? 0 : GetSystemMetrics(index);
}

TKvmDpiResult TKvmWin32Display::SetPerMonitorDpiAwareV2() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  auto set = KvmWin32User32Entry<SetContext>("SetProcessDpiAwarenessContext");
  if (!set) return TKvmDpiResult::Unavailable;
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, a pseudo-handle of value -4.
  return set(reinterpret_cast<HANDLE>(intptr_t(-4))) ? TKvmDpiResult::Done : TKvmDpiResult::Failed;
}

TKvmDpiResult TKvmWin32Display::SetSystemDpiAware() {
  using SetAware = BOOL(WINAPI*)();
  auto set = KvmWin32User32Entry<SetAware>("SetProcessDPIAware");
  if (!set) return TKvmDpiResult::Unavailable;
  return set() ? TKvmDpiResult::Done : TKvmDpiResult::Failed;
}
