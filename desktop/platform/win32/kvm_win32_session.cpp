#include "kvm_win32_session.h"

#include <windows.h>
#include <wtsapi32.h>

#include "kvm_win32_util.h"

bool KvmWin32DesktopName(void* desktop, std::u16string& name) {
  name.clear();
  wchar_t buffer[256] = {};  // 512 bytes
  DWORD needed = 0;
  if (!GetUserObjectInformationW(static_cast<HANDLE>(desktop), UOI_NAME, buffer, sizeof buffer,
                                 &needed)) {
    return false;
  }
  name = KvmWin32Text(buffer, 256);
  return true;
}

bool TKvmWin32Session::ProcessSessionId(uint32_t& sessionId) {
  DWORD id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &id)) return false;
  sessionId = id;
  return true;
}

bool TKvmWin32Session::QueryConnectState(uint32_t sessionId, std::string& info) {
  info.clear();
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSConnectState, &buffer,
                                   &bytes)) {
    return false;
  }
  if (buffer) {
    info.assign(reinterpret_cast<const char*>(buffer), bytes);
    WTSFreeMemory(buffer);
  }
  return true;
}

bool TKvmWin32Session::QueryUiAccess(uint32_t& value) {
  value = 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD access = 0;
  DWORD returned = 0;
  const bool ok =
      GetTokenInformation(token, TokenUIAccess, &access, sizeof access, &returned) &&
      returned == sizeof access;
  CloseHandle(token);
  if (ok) value = access;
  return ok;
}

uint64_t TKvmWin32Session::OpenInputDesktop() {
  return KvmWin32Handle(::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
}

bool TKvmWin32Session::DesktopName(uint64_t desktop, std::u16string& name) {
  name.clear();
  if (!desktop) return false;
  return KvmWin32DesktopName(KvmWin32Object<HDESK>(desktop), name);
}

bool TKvmWin32Session::ThreadDesktopName(std::u16string& name) {
  name.clear();
  HDESK own = GetThreadDesktop(GetCurrentThreadId());  // not to be closed
  if (!own) return false;
  return KvmWin32DesktopName(own, name);
}

void TKvmWin32Session::CloseDesktop(uint64_t desktop) {
  if (desktop) ::CloseDesktop(KvmWin32Object<HDESK>(desktop));
}
