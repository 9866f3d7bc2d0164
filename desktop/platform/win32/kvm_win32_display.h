// kvm_win32_display: the display service on the real Windows calls.
//
// EnumDisplayMonitors over the whole virtual screen (no device context, no clip), one
// GetMonitorInfoW with a MONITORINFOEXW per monitor, GetSystemMetrics for the virtual and
// primary screens, and the two DPI calls looked up in user32 at run time, so that a system
// without them answers Unavailable instead of failing to load the program.
//
// Thread rules: as the interface (any thread, no state).
#pragma once

#include "kvm_platform_display.h"

class TKvmWin32Display final : public IKvmDisplayApi {
 public:
  bool EnumMonitors(TKvmMonitorEnumProc proc, void* user) override;
  bool GetMonitorInfo(uint64_t monitor, TKvmMonitorInfo& info) override;
  int32_t GetSystemMetric(TKvmSystemMetric metric) override;
  TKvmDpiResult SetPerMonitorDpiAwareV2() override;
  TKvmDpiResult SetSystemDpiAware() override;
};
