// kvm_win32_session: the session service on the real Windows calls.
//
// ProcessIdToSessionId of GetCurrentProcessId; WTSQuerySessionInformationW on the current
// server for WTSConnectState (the bytes copied, the buffer freed with WTSFreeMemory);
// OpenProcessToken(TOKEN_QUERY) + GetTokenInformation(TokenUIAccess); OpenInputDesktop(0,
// FALSE, DESKTOP_READOBJECTS), GetUserObjectInformationW(UOI_NAME) into a zeroed 512-byte
// buffer, GetThreadDesktop(GetCurrentThreadId()), CloseDesktop.
//
// Thread rules: as the interface (any thread, no state).
#pragma once

#include "kvm_platform_session.h"

class TKvmWin32Session final : public IKvmSessionApi {
 public:
  bool ProcessSessionId(uint32_t& sessionId) override;
  bool QueryConnectState(uint32_t sessionId, std::string& info) override;
  bool QueryUiAccess(uint32_t& value) override;
  uint64_t OpenInputDesktop() override;
  bool DesktopName(uint64_t desktop, std::u16string& name) override;
  bool ThreadDesktopName(std::u16string& name) override;
  void CloseDesktop(uint64_t desktop) override;
};

// The name of a desktop handle (GetUserObjectInformationW, UOI_NAME, a zeroed buffer of 256
// units). False when the call fails; `name` is then empty. Shared with the duplication
// service.
bool KvmWin32DesktopName(void* desktop, std::u16string& name);
