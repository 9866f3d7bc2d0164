// kvm_sim_input: the input service over a simulated desktop.
//
// Every record the simulated system accepts is appended to a log that tests read back; the
// simulation also keeps which keys and buttons are down, moves the desktop's pointer on
// absolute moves, and plays the workstation lock and the secure-attention library.
//
//   TKvmSimInput input(desk);
//   input.AcceptNext(2);          // the next SendInput inserts at most 2 records
//   ... inject ...
//   EXPECT_EQ(input.Log().size(), 2u);
//
// Behaviour:
//   - SendInput inserts records in order; it inserts none while the workstation is locked
//     (input goes to the secure desktop) or when "SendInput" fails, and at most the
//     AcceptNext limit for the next call, and it stops before a key record of a key marked
//     unmappable. Only inserted records reach the log.
//   - An absolute virtual-desktop move puts the pointer on the pixel it designates.
//   - MapVirtualKey knows the scan codes of the usual keys of a PC keyboard and of a few
//     media and browser keys, with the 0xE0 or 0xE1 prefix in the high byte as Windows'
//     extended mapping gives it; other keys map to 0 (still injectable, as on Windows);
//     SetUnmappable makes a key impossible to inject.
//   - LockWorkStation locks the desktop (after the OnLockWorkStation hook, if any);
//     SendSecureAttention reports the library's presence
//     and counts the calls.
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways): "SendInput", "LockWorkStation".
//
// Thread rules: safe from any thread.
#pragma once

#include <bitset>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "kvm_platform_input.h"
#include "kvm_sim_desktop.h"

class TKvmSimInput final : public IKvmInputApi {
 public:
  explicit TKvmSimInput(TKvmSimDesktop& desk) : desk_(desk) {}

  uint32_t SendInput(std::span<const TKvmInputRecord> records) override;
  bool MapVirtualKey(uint16_t vk, uint16_t& scan) override;
  bool LockWorkStation() override;
  TKvmSasCall SendSecureAttention(bool asUser) override;

  // --- What was injected.
  std::vector<TKvmInputRecord> Log() const;
  void ClearLog();
  // SendInput calls made, whatever they inserted.
  uint64_t SendCalls() const;
  bool KeyDown(uint16_t vk) const;   // by virtual key (Unicode records are not tracked)
  bool ButtonDown(int button) const; // 1 left, 2 right, 3 middle

  // --- Behaviour.
  void AcceptNext(uint32_t maxRecords);
  void SetUnmappable(uint16_t vk, bool unmappable = true);
  void SetSasLibrary(TKvmSasCall outcome);  // SasCalled by default
  uint64_t SasCalls() const;                // calls that reached the entry point
  bool LastSasAsUser() const;
  // Runs at the start of every LockWorkStation, on the caller's thread and outside the
  // simulation's locks: a test holds the call there, as a slow start of a locker would.
  // Set it before the calls it concerns.
  void OnLockWorkStation(std::function<void()> hook);

 private:
  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  std::vector<TKvmInputRecord> log_;
  uint64_t sendCalls_ = 0;
  std::bitset<65536> keysDown_;
  bool buttons_[4] = {};
  bool limitSet_ = false;
  uint32_t limit_ = 0;
  std::set<uint16_t> unmappable_;
  TKvmSasCall sas_ = TKvmSasCall::SasCalled;
  uint64_t sasCalls_ = 0;
  bool lastAsUser_ = false;
  std::function<void()> lockHook_;
};
