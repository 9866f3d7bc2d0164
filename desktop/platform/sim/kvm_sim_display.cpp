#include "kvm_sim_display.h"

#include <string>
#include <vector>

#include "kvm_utf16.h"

bool TKvmSimDisplay::EnumMonitors(TKvmMonitorEnumProc proc, void* user) {
  if (desk_.ShouldFail("EnumDisplayMonitors")) return false;
  // A snapshot, as the system takes one before it calls back: the callback may change the
  // desktop without disturbing the walk.
  std::vector<TKvmSimMonitor> monitors = desk_.Monitors();
  for (const auto& m : monitors) {
    if (!proc(m.Handle, user)) break;
  }
  return true;
}

bool TKvmSimDisplay::GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) {
  // Both names are checked (and counted) on every query.
  bool fail = desk_.ShouldFail("GetMonitorInfo");
  fail = desk_.ShouldFail("GetMonitorInfo:" + std::to_string(monitor)) || fail;
  if (fail) return false;
  for (const auto& m : desk_.Monitors()) {
    if (m.Handle != monitor) continue;
    const TKvmSimRect& r = m.Rect;
    info.Monitor = {r.Left, r.Top, int32_t(int64_t(r.Left) + r.Width),
                    int32_t(int64_t(r.Top) + r.Height)};
    info.Work = info.Monitor;
    info.Primary = m.Primary;
    info.Device = KvmUtf8ToUtf16(m.Name);
    return true;
  }
  return false;  // detached since it was enumerated
}

int32_t TKvmSimDisplay::GetSystemMetric(TKvmSystemMetric metric) {
  if (desk_.ShouldFail("GetSystemMetrics")) return 0;
  TKvmSimRect screen = desk_.VirtualScreen();
  switch (metric) {
    case TKvmSystemMetric::VirtualScreenLeft: return screen.Left;
    case TKvmSystemMetric::VirtualScreenTop: return screen.Top;
    case TKvmSystemMetric::VirtualScreenWidth: return screen.Width;
    case TKvmSystemMetric::VirtualScreenHeight: return screen.Height;
    case TKvmSystemMetric::PrimaryScreenWidth:
    case TKvmSystemMetric::PrimaryScreenHeight: break;
  }
  std::vector<TKvmSimMonitor> monitors = desk_.Monitors();
  if (monitors.empty()) return 0;
  const TKvmSimMonitor* primary = &monitors.front();
  for (const auto& m : monitors) {
    if (m.Primary) {
      primary = &m;
      break;
    }
  }
  return metric == TKvmSystemMetric::PrimaryScreenWidth ? primary->Rect.Width
                                                        : primary->Rect.Height;
}

TKvmDpiResult TKvmSimDisplay::SetPerMonitorDpiAwareV2() {
  if (!perMonitorV2Available) return TKvmDpiResult::Unavailable;
  if (desk_.ShouldFail("SetProcessDpiAwarenessContext")) return TKvmDpiResult::Failed;
  TAwareness expected = TAwareness::Unaware;
  return awareness_.compare_exchange_strong(expected, TAwareness::PerMonitorV2)
             ? TKvmDpiResult::Done
             : TKvmDpiResult::Failed;
}

TKvmDpiResult TKvmSimDisplay::SetSystemDpiAware() {
  if (!systemAwareAvailable) return TKvmDpiResult::Unavailable;
  if (desk_.ShouldFail("SetProcessDPIAware")) return TKvmDpiResult::Failed;
  TAwareness expected = TAwareness::Unaware;
  return awareness_.compare_exchange_strong(expected, TAwareness::System) ? TKvmDpiResult::Done
                                                                          : TKvmDpiResult::Failed;
}
