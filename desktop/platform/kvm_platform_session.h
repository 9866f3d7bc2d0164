// kvm_platform_session: the session service, what the system says about the session the
// process runs in, its token, and which desktop receives input.
//
// The calls are those the session poll and the secure-attention check make: the process's
// session id, that session's connect state, the UI-access value of the process token, and
// the names of the input desktop and of the calling thread's desktop.
//
// Implementations:
//   win32: ProcessIdToSessionId of GetCurrentProcessId; WTSQuerySessionInformationW on the
//          current server with WTSConnectState (the buffer copied, then WTSFreeMemory);
//          OpenProcessToken(TOKEN_QUERY) + GetTokenInformation(TokenUIAccess), token closed;
//          OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS), GetUserObjectInformationW(UOI_NAME)
//          into a zeroed 512-byte buffer, GetThreadDesktop(GetCurrentThreadId()),
//          CloseDesktop.
//   x11:   the session is the X display the process is connected to: its id is the display
//          number plus one (never 0: an X session is always interactive), its connect state
//          is always active (4 zero bytes); the UI-access value is 1 (an X client may inject
//          input anywhere on its display); the input desktop is a token for the display whose
//          name is "Winlogon" while a known screen locker holds the screen and "Default"
//          otherwise (the screen saver or the server's idle blanking is no lock), and the
//          thread desktop is always "Default".
//   sim:   sim/kvm_sim_session.h.
//
// Thread rules: every call is safe from any thread; nothing here keeps state for the caller.
#pragma once

#include <cstdint>
#include <string>

// The connect state value of a session a user is attached to (WTSActive).
inline constexpr uint32_t KvmConnectStateActive = 0;

class IKvmSessionApi {
 public:
  virtual ~IKvmSessionApi() = default;

  // The id of the session the process runs in. False when the system cannot tell. Session 0
  // is the services session, which has no interactive desktop.
  virtual bool ProcessSessionId(uint32_t& sessionId) = 0;

  // The connect state of `sessionId`. False when the query failed. True: `info` holds the
  // bytes the system returned, empty when it returned no buffer; a complete answer is at
  // least 4 bytes whose first 4 are the state, little-endian (KvmConnectStateActive or
  // another state). The caller checks the length.
  virtual bool QueryConnectState(uint32_t sessionId, std::string& info) = 0;

  // The UI-access value of the process token (non-zero: the process may drive the secure
  // desktops). False when the token could not be opened or read; `value` is then 0.
  virtual bool QueryUiAccess(uint32_t& value) = 0;

  // Opens the desktop that currently receives input, for reading its name. Returns 0 when it
  // cannot be opened (for instance while the secure desktop is shown to a process without
  // access). Every non-zero handle must be given back to CloseDesktop exactly once.
  virtual uint64_t OpenInputDesktop() = 0;
  // The name of a desktop opened with OpenInputDesktop, e.g. u"Default" or u"Winlogon".
  // False when it cannot be read; `name` is then empty.
  virtual bool DesktopName(uint64_t desktop, std::u16string& name) = 0;
  // The name of the calling thread's own desktop. False when it cannot be read.
  virtual bool ThreadDesktopName(std::u16string& name) = 0;
  virtual void CloseDesktop(uint64_t desktop) = 0;
};
