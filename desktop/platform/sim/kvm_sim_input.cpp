#include "kvm_sim_input.h"

#include <algorithm>
#include <utility>

namespace {

// Set-1 scan codes of a PC keyboard by virtual key; 0 where the key has none.
uint16_t ScanCode(uint16_t vk) {
  static const uint16_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                        0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                        0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (vk >= 'A' && vk <= 'Z') return kLetters[vk - 'A'];
  if (vk >= '1' && vk <= '9') return uint16_t(0x02 + (vk - '1'));
  if (vk >= 0x70 && vk <= 0x79) return uint16_t(0x3B + (vk - 0x70));  // F1..F10
  switch (vk) {
    case '0': return 0x0B;
    case 0x08: return 0x0E;  // backspace
    case 0x09: return 0x0F;  // tab
    case 0x0D: return 0x1C;  // enter
    case 0x10: case 0xA0: return 0x2A;  // shift
    case 0xA1: return 0x36;
    case 0x11: case 0xA2: return 0x1D;  // control
    case 0xA3: return 0xE01D;
    case 0x12: case 0xA4: return 0x38;  // alt
    case 0xA5: return 0xE038;
    case 0x1B: return 0x01;  // escape
    case 0x20: return 0x39;  // space
    case 0x13: return 0xE11D;  // pause
    case 0x21: return 0xE049;
    case 0x22: return 0xE051;
    case 0x23: return 0xE04F;
    case 0x24: return 0xE047;
    case 0x25: return 0xE04B;
    case 0x26: return 0xE048;
    case 0x27: return 0xE04D;
    case 0x28: return 0xE050;
    case 0x2C: return 0x54;  // print screen
    case 0x2D: return 0xE052;
    case 0x2E: return 0xE053;
    case 0x5B: return 0xE05B;
    case 0x5C: return 0xE05C;
    case 0x5D: return 0xE05D;
    case 0x6F: return 0xE035;
    case 0x90: return 0x45;
    case 0xA6: return 0xE06A;  // browser back
    case 0xAD: return 0xE020;  // volume mute
    case 0xAE: return 0xE02E;  // volume down
    case 0xAF: return 0xE030;  // volume up
    case 0xB0: return 0xE019;  // next track
    case 0xB3: return 0xE022;  // play/pause
    default: return 0;
  }
}

}  // namespace

uint32_t TKvmSimInput::SendInput(std::span<const TKvmInputRecord> records) {
  bool fail = desk_.ShouldFail("SendInput") || desk_.WorkstationLocked();
  TKvmSimRect screen = desk_.VirtualScreen();
  std::lock_guard<std::mutex> lock(mu_);
  ++sendCalls_;
  uint32_t n = fail ? 0 : uint32_t(records.size());
  if (limitSet_) {
    n = std::min(n, limit_);
    limitSet_ = false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const TKvmInputRecord& r = records[i];
    bool keyed = r.Type == TKvmInputType::Keyboard && !(r.Flags & KvmKeyUnicode);
    if (keyed && unmappable_.count(r.Vk)) {  // the desktop has no way to type it
      n = i;
      break;
    }
    log_.push_back(r);
    if (r.Type == TKvmInputType::Keyboard) {
      if (!(r.Flags & KvmKeyUnicode)) keysDown_[r.Vk] = !(r.Flags & KvmKeyUp);
      continue;
    }
    if ((r.Flags & KvmMouseMove) && (r.Flags & KvmMouseAbsolute) &&
        (r.Flags & KvmMouseVirtualDesk) && screen.Width > 0 && screen.Height > 0) {
      int64_t x = screen.Left + int64_t(r.Dx) * screen.Width / 65536;
      int64_t y = screen.Top + int64_t(r.Dy) * screen.Height / 65536;
      desk_.SetPointer(int32_t(x), int32_t(y));
    }
    if (r.Flags & KvmMouseLeftDown) buttons_[1] = true;
    if (r.Flags & KvmMouseLeftUp) buttons_[1] = false;
    if (r.Flags & KvmMouseRightDown) buttons_[2] = true;
    if (r.Flags & KvmMouseRightUp) buttons_[2] = false;
    if (r.Flags & KvmMouseMiddleDown) buttons_[3] = true;
    if (r.Flags & KvmMouseMiddleUp) buttons_[3] = false;
  }
  return n;
}

bool TKvmSimInput::MapVirtualKey(uint16_t vk, uint16_t& scan) {
  std::lock_guard<std::mutex> lock(mu_);
  scan = 0;
  if (unmappable_.count(vk)) return false;
  scan = ScanCode(vk);
  return true;
}

void TKvmSimInput::OnLockWorkStation(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  lockHook_ = std::move(hook);
}

bool TKvmSimInput::LockWorkStation() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = lockHook_;
  }
  if (hook) hook();
  if (desk_.ShouldFail("LockWorkStation")) return false;
  desk_.SetWorkstationLocked(true);
  return true;
}

TKvmSasCall TKvmSimInput::SendSecureAttention(bool asUser) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sas_ == TKvmSasCall::SasCalled) {
    ++sasCalls_;
    lastAsUser_ = asUser;
  }
  return sas_;
}

std::vector<TKvmInputRecord> TKvmSimInput::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void TKvmSimInput::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

uint64_t TKvmSimInput::SendCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sendCalls_;
}

bool TKvmSimInput::KeyDown(uint16_t vk) const {
  std::lock_guard<std::mutex> lock(mu_);
  return keysDown_[vk];
}

bool TKvmSimInput::ButtonDown(int button) const {
  std::lock_guard<std::mutex> lock(mu_);
  return button >= 1 && button <= 3 && buttons_[button];
}

void TKvmSimInput::AcceptNext(uint32_t maxRecords) {
  std::lock_guard<std::mutex> lock(mu_);
  limitSet_ = true;
  limit_ = maxRecords;
}

void TKvmSimInput::SetUnmappable(uint16_t vk, bool unmappable) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unmappable)
    unmappable_.insert(vk);
  else
    unmappable_.erase(vk);
}

void TKvmSimInput::SetSasLibrary(TKvmSasCall outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  sas_ = outcome;
}

uint64_t TKvmSimInput::SasCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sasCalls_;
}

bool TKvmSimInput::LastSasAsUser() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastAsUser_;
}
