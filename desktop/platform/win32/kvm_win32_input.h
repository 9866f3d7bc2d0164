// kvm_win32_input: the input service on the real Windows calls.
//
// SendInput with one INPUT record per TKvmInputRecord (the flags are the system's own values,
// passed through); MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX) on the keyboard layout of the
// foreground window's thread (GetKeyboardLayout of GetWindowThreadProcessId of
// GetForegroundWindow), always true; LockWorkStation; the
// secure attention sequence through "SendSAS" of sas.dll, loaded from the system directory
// for each call and freed on every path.
//
// Thread rules: as the interface (any thread; the system serialises the input stream).
#pragma once

#include "kvm_platform_input.h"

class TKvmWin32Input final : public IKvmInputApi {
 public:
  uint32_t SendInput(std::span<const TKvmInputRecord> records) override;
  bool MapVirtualKey(uint16_t vk, uint16_t& scan) override;
  bool LockWorkStation() override;
  TKvmSasCall SendSecureAttention(bool asUser) override;
};
