// kvm_sim_session: the session service over a simulated desktop.
//
// By default the process runs in session 1, connected, without UI access, and the input
// desktop and the thread's desktop are both "Default". While the desktop's workstation is
// locked (TKvmSimDesktop::SetWorkstationLocked) the input desktop is "Winlogon".
//
//   TKvmSimSession session(desk);
//   session.SetSessionId(0);                       // a service
//   desk.FailNext("WTSQuerySessionInformation");   // the next state query fails
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways), by operation name:
//   "ProcessIdToSessionId"        ProcessSessionId fails;
//   "SessionQueryThrows"          ProcessSessionId throws an Exception (a faulty platform);
//   "WTSQuerySessionInformation"  QueryConnectState fails;
//   "OpenProcessToken", "GetTokenInformation"  QueryUiAccess fails;
//   "OpenInputDesktop"            OpenInputDesktop gives 0;
//   "GetUserObjectInformation"    DesktopName fails;
//   "GetThreadDesktop"            ThreadDesktopName fails.
//
// Thread rules: safe from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "kvm_platform_session.h"
#include "kvm_sim_desktop.h"

class TKvmSimSession final : public IKvmSessionApi {
 public:
  explicit TKvmSimSession(TKvmSimDesktop& desk) : desk_(desk) {}

  bool ProcessSessionId(uint32_t& sessionId) override;
  bool QueryConnectState(uint32_t sessionId, std::string& info) override;
  bool QueryUiAccess(uint32_t& value) override;
  uint64_t OpenInputDesktop() override;
  bool DesktopName(uint64_t desktop, std::u16string& name) override;
  bool ThreadDesktopName(std::u16string& name) override;
  void CloseDesktop(uint64_t desktop) override;

  void SetSessionId(uint32_t id);
  // The connect state answered as 4 little-endian bytes (KvmConnectStateActive = 0).
  void SetConnectState(uint32_t state);
  // Answers exactly these bytes instead (for instance a buffer shorter than 4 bytes).
  void SetConnectInfo(const std::string& bytes);
  void SetUiAccess(uint32_t value);
  // The input desktop's name while the workstation is not locked.
  void SetInputDesktopName(const std::u16string& name);
  void SetThreadDesktopName(const std::u16string& name);
  // Desktops opened and not yet closed; closing an unknown handle counts in BadCloses.
  size_t OpenDesktops() const;
  uint64_t BadCloses() const;

 private:
  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  uint32_t sessionId_ = 1;
  std::string connectInfo_ = std::string(4, '\0');
  uint32_t uiAccess_ = 0;
  std::u16string inputName_ = u"Default";
  std::u16string threadName_ = u"Default";
  std::set<uint64_t> open_;
  uint64_t nextDesktop_ = 0x5001;
  uint64_t badCloses_ = 0;
};
