#include "kvm_sim_display.h"

#include <string>
#include <vector>

std::u16string KvmSimUtf16(const std::string& utf8) {
  std::u16string out;
  size_t i = 0;
  const size_t n = utf8.size();
  auto cont = [&](size_t k) { return k < n && (uint8_t(utf8[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) {
      cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(uint8_t(utf8[i + 1]) & 0x3F) << 6) |
           (uint8_t(utf8[i + 2]) & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = (uint32_t(c & 0x07) << 18) | (uint32_t(uint8_t(utf8[i + 1]) & 0x3F) << 12) |
           (uint32_t(uint8_t(utf8[i + 2]) & 0x3F) << 6) | (uint8_t(utf8[i + 3]) & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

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
    info.Device = KvmSimUtf16(m.Name);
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
