// kvm_sim_clipboard: the clipboard service over a simulated desktop.
//
// An in-memory system clipboard with Windows' rules: it is open by at most one window (or
// by "another program" that a test makes hold it); GetData, EmptyClipboard and SetData need
// it open by the caller; EmptyClipboard frees every format's block and makes the opening
// window the owner; SetData takes the block (replacing that format's old block). Every
// emptying and every placing advances the sequence number (never 0 after a wrap).
//
// Blocks from AllocBlock are filled with 0xCD, so code that forgets to write a byte reads
// garbage, as it would on Windows. Misuse that Windows would punish (freeing or placing a
// block the system owns, closing a clipboard that is not open, ...) is refused and counted
// in Misuse().
//
// A test plays the other programs: it puts any block in any format (odd sizes, no
// terminator, bitmaps only), holds the clipboard open, reads blocks back and posts window
// messages.
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways), by operation name:
// "CreateWindowEx", "DestroyWindow", "OpenClipboard", "CloseClipboard", "EmptyClipboard",
// "GetClipboardData", "SetClipboardData", "GlobalAlloc", "GlobalLock".
//
// Thread rules: safe from any thread (one lock inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvm_platform_clipboard.h"
#include "kvm_sim_desktop.h"

class TKvmSimClipboard final : public IKvmClipboardApi {
 public:
  explicit TKvmSimClipboard(TKvmSimDesktop& desk) : desk_(desk) {}

  TKvmClipWindow CreateMessageWindow(const std::string& className,
                                     const std::string& title) override;
  bool DestroyWindow(TKvmClipWindow window) override;
  bool PeekMessage(TKvmClipWindow window, TKvmClipMessage& message) override;
  void TranslateMessage(const TKvmClipMessage& message) override;
  void DispatchMessage(const TKvmClipMessage& message) override;
  uint32_t ClipboardSequenceNumber() override;
  bool OpenClipboard(TKvmClipWindow window) override;
  bool CloseClipboard() override;
  bool IsFormatAvailable(uint32_t format) override;
  TKvmMemHandle GetData(uint32_t format) override;
  bool EmptyClipboard() override;
  bool SetData(uint32_t format, TKvmMemHandle block) override;
  TKvmMemHandle AllocBlock(uint32_t flags, uint64_t bytes) override;
  uint64_t BlockSize(TKvmMemHandle block) override;
  void* LockBlock(TKvmMemHandle block) override;
  bool UnlockBlock(TKvmMemHandle block) override;
  bool FreeBlock(TKvmMemHandle block) override;

  // --- Another program's side.
  // Empties the clipboard as another program (owner: nobody).
  void Clear();
  // Places `bytes` exactly as the block of `format` (replacing that format only).
  void Put(uint32_t format, std::string_view bytes);
  // Places UTF-16 units as Unicode text, with a zero unit after them when `terminate`.
  void PutUnits(std::u16string_view units, bool terminate = true);
  // Another program keeps the clipboard open (OpenClipboard fails) until released.
  // False when it is open already (by a window, or held).
  bool HoldOpen(bool hold);
  void SetSequenceNumber(uint32_t value);

  // --- Inspection.
  // The block of `format`, or nothing.
  std::optional<std::string> Block(uint32_t format) const;
  // The formats on the clipboard, ascending.
  std::vector<uint32_t> Formats() const;
  // Whether a window (or the held program) has the clipboard open now.
  bool IsOpen() const;
  // The owner set by the last EmptyClipboard of a window; 0 after Clear.
  TKvmClipWindow Owner() const;
  // Live windows; the class and title a window was created with.
  size_t Windows() const;
  std::string WindowTitle(TKvmClipWindow window) const;
  std::string WindowClass(TKvmClipWindow window) const;
  // Blocks the caller owns and has not freed, and locks not undone (leak checks).
  size_t CallerBlocks() const;
  size_t Locks() const;
  // Refused misuse so far (see above).
  size_t Misuse() const;

  // --- Messages. Posts message `id` to a window's queue; counts dispatched messages.
  void PostMessage(TKvmClipWindow window, uint32_t id);
  size_t Dispatched() const;

 private:
  void EmptyLocked();
  void ChangedLocked();

  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  uint64_t nextWindow_ = 0x7001;
  struct Window {
    std::string Class;
    std::string Title;
    std::vector<uint32_t> Queue;
  };
  std::map<TKvmClipWindow, Window> windows_;
  TKvmClipBlockStore blocks_;
  std::map<uint32_t, TKvmMemHandle> data_;  // format -> system block
  TKvmClipWindow openBy_ = 0;               // window that has it open
  bool held_ = false;                       // another program has it open
  TKvmClipWindow owner_ = 0;
  uint32_t sequence_ = 1;
  size_t misuse_ = 0;
  size_t dispatched_ = 0;
};
