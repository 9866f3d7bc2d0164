#include "kvm_sim_session.h"

#include "kvm_base.h"

bool TKvmSimSession::ProcessSessionId(uint32_t& sessionId) {
  sessionId = 0;
  if (desk_.ShouldFail("SessionQueryThrows")) throw Exception("simulated session query fault");
  if (desk_.ShouldFail("ProcessIdToSessionId")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  sessionId = sessionId_;
  return true;
}

bool TKvmSimSession::QueryConnectState(uint32_t, std::string& info) {
  info.clear();
  if (desk_.ShouldFail("WTSQuerySessionInformation")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  info = connectInfo_;
  return true;
}

bool TKvmSimSession::QueryUiAccess(uint32_t& value) {
  value = 0;
  if (desk_.ShouldFail("OpenProcessToken") || desk_.ShouldFail("GetTokenInformation"))
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  value = uiAccess_;
  return true;
}

uint64_t TKvmSimSession::OpenInputDesktop() {
  if (desk_.ShouldFail("OpenInputDesktop")) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t h = nextDesktop_++;
  open_.insert(h);
  return h;
}

bool TKvmSimSession::DesktopName(uint64_t desktop, std::u16string& name) {
  name.clear();
  if (desk_.ShouldFail("GetUserObjectInformation")) return false;
  bool locked = desk_.WorkstationLocked();
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_.count(desktop)) return false;
  name = locked ? u"Winlogon" : inputName_;
  return true;
}

bool TKvmSimSession::ThreadDesktopName(std::u16string& name) {
  name.clear();
  if (desk_.ShouldFail("GetThreadDesktop")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  name = threadName_;
  return true;
}

void TKvmSimSession::CloseDesktop(uint64_t desktop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (open_.erase(desktop) == 0) ++badCloses_;
}

void TKvmSimSession::SetSessionId(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  sessionId_ = id;
}

void TKvmSimSession::SetConnectState(uint32_t state) {
  std::lock_guard<std::mutex> lock(mu_);
  connectInfo_.assign(4, '\0');
  for (int i = 0; i < 4; ++i) connectInfo_[i] = char((state >> (8 * i)) & 0xFF);
}

void TKvmSimSession::SetConnectInfo(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  connectInfo_ = bytes;
}

void TKvmSimSession::SetUiAccess(uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  uiAccess_ = value;
}

void TKvmSimSession::SetInputDesktopName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  inputName_ = name;
}

void TKvmSimSession::SetThreadDesktopName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  threadName_ = name;
}

size_t TKvmSimSession::OpenDesktops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

uint64_t TKvmSimSession::BadCloses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return badCloses_;
}
