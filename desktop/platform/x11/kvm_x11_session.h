// kvm_x11_session: the session service on the X display named by DISPLAY.
//
// The session is the X display itself. Its id is the display number plus one (":0" gives 1),
// stable for the life of the process and never 0; its connect state is always active. The
// UI-access value is 1: an X client may inject input anywhere on its display. The input
// desktop is "Default", or "Winlogon" while a known screen locker holds the screen (a mapped
// override-redirect window of the root whose WM_CLASS class is a locker's: xsecurelock); the
// thread desktop is always "Default". The screen saver is not a lock: the server's idle
// blanking or its internal saver leave the desktop "Default", so capture goes on and a
// viewer's input wakes the screen as a local user's would. The windows are looked at at most
// once per KvmX11LockerCheckMs on each thread (three round trips each time), so a lock or an
// unlock is seen that much later.
//
//   TKvmX11Session session;
//   TKvmPlatform p; p.Session = &session; TKvmPlatformScope scope(p);
//
// Every call uses the calling thread's own connection (KvmX11Display); a call made while the
// display cannot be opened fails as its contract says.
//
// Thread rules: every call is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kvm_platform_session.h"

// How long one thread trusts what it found of the locker's windows.
inline constexpr uint64_t KvmX11LockerCheckMs = 200;

class TKvmX11Session final : public IKvmSessionApi {
 public:
  TKvmX11Session() = default;

  bool ProcessSessionId(uint32_t& sessionId) override;
  bool QueryConnectState(uint32_t sessionId, std::string& info) override;
  bool QueryUiAccess(uint32_t& value) override;
  uint64_t OpenInputDesktop() override;
  bool DesktopName(uint64_t desktop, std::u16string& name) override;
  bool ThreadDesktopName(std::u16string& name) override;
  void CloseDesktop(uint64_t desktop) override;

  // The session id of a display name such as ":0", "host:12.1" or "unix:3": its display
  // number plus one; 0 when the name has no display number.
  static uint32_t SessionIdOf(const std::string& displayName);

  // Input desktops opened and not yet closed (tests).
  int64_t OpenDesktops() const { return open_.load(); }

 private:
  // Desktops handed out and not yet closed; a desktop handle is only a token.
  std::atomic<int64_t> open_{0};
};
