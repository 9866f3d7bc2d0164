// kvm_sim_display: the display service over a simulated desktop.
//
// Monitors, their rectangles and names come from the TKvmSimDesktop, the virtual screen is
// the bounding box of its monitors and the primary screen its primary monitor (else the
// first). DPI awareness behaves as on Windows: the first successful call fixes the process's
// awareness and every later call is refused.
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways), by operation name:
//   "EnumDisplayMonitors"      the enumeration fails before any callback;
//   "GetMonitorInfo"           the next query fails, whichever monitor it asks for;
//   "GetMonitorInfo:<handle>"  a query for that monitor fails (handle in decimal);
//   "GetSystemMetrics"         the next metric reads 0;
//   "SetProcessDpiAwarenessContext", "SetProcessDPIAware"  the call refuses.
//
// Thread rules: safe from any thread.
#pragma once

#include <atomic>

#include "kvm_platform_display.h"
#include "kvm_sim_desktop.h"

class TKvmSimDisplay final : public IKvmDisplayApi {
 public:
  explicit TKvmSimDisplay(TKvmSimDesktop& desk) : desk_(desk) {}

  bool EnumMonitors(TKvmMonitorEnumProc proc, void* user) override;
  bool GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) override;
  int32_t GetSystemMetric(TKvmSystemMetric metric) override;
  TKvmDpiResult SetPerMonitorDpiAwareV2() override;
  TKvmDpiResult SetSystemDpiAware() override;

  // Which DPI calls the simulated system offers (both by default, like Windows 10 1703+).
  std::atomic<bool> perMonitorV2Available{true};
  std::atomic<bool> systemAwareAvailable{true};

  enum class TAwareness { Unaware, System, PerMonitorV2 };
  TAwareness Awareness() const { return awareness_.load(); }

 private:
  TKvmSimDesktop& desk_;
  std::atomic<TAwareness> awareness_{TAwareness::Unaware};
};
