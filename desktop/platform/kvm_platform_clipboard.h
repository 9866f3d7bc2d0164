// kvm_platform_clipboard: the clipboard service, its message-only window and memory blocks.
//
// The calls the clipboard back-end makes to read and replace the system clipboard's Unicode
// text: a hidden message-only window that owns the clipboard while we write it, the pump of
// that window's messages, the clipboard's sequence number, open and close, the format test,
// reading and placing data, and movable memory blocks (allocate, size, lock, unlock, free)
// that carry the data.
//
// Data: a format's data is one memory block. Unicode text (KvmClipFormatUnicodeText) is a
// block of UTF-16 units, normally ending with one zero unit; other programs may put blocks of
// any size there (odd, larger than the text, without a terminator).
//
// Ownership of blocks: AllocBlock gives a block to the caller, who frees it with FreeBlock
// unless SetData took it (true result: the system owns it from then on and the caller must
// neither free nor use it). A block from GetData belongs to the system: the caller may lock,
// read and unlock it while the clipboard is open, and must never free it.
//
// Lifecycle: a window is created, pumped, used and destroyed on one thread. The clipboard is
// opened by one window at a time; GetData, EmptyClipboard and SetData need it open by the
// caller; every open is paired with CloseClipboard on the same thread.
//
// Implementations:
//   win32: CreateWindowExW (class "STATIC", parent HWND_MESSAGE, the module handle of
//          GetModuleHandleA(NULL)) / DestroyWindow, PeekMessageA with PM_REMOVE,
//          TranslateMessage, DispatchMessageA, GetClipboardSequenceNumber, OpenClipboard,
//          CloseClipboard, IsClipboardFormatAvailable, GetClipboardData, EmptyClipboard,
//          SetClipboardData, GlobalAlloc, GlobalSize, GlobalLock, GlobalUnlock, GlobalFree.
//   x11:   the CLIPBOARD selection through a connection of the window's own
//          (x11/kvm_x11_clipboard.h).
//   sim:   an in-memory clipboard that tests fill and read back (sim/kvm_sim_clipboard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using TKvmClipWindow = uint64_t;  // message-only window; 0 = none
using TKvmMemHandle = uint64_t;   // movable memory block; 0 = none

// Clipboard formats.
inline constexpr uint32_t KvmClipFormatBitmap = 2;        // a device-dependent bitmap
inline constexpr uint32_t KvmClipFormatUnicodeText = 13;  // UTF-16 text, zero-terminated

// Flags of AllocBlock.
inline constexpr uint32_t KvmMemMoveable = 0x0002;  // the block is reached through Lock

// One message taken from a window's queue. Window and Message name it; the rest belongs to
// the implementation (parameters, or a native event), to be handed back to Translate and
// Dispatch unchanged.
struct TKvmClipMessage {
  TKvmClipWindow Window = 0;
  uint32_t Message = 0;
  uint64_t WParam = 0;
  uint64_t LParam = 0;
  alignas(16) unsigned char Native[256] = {};
};

class IKvmClipboardApi {
 public:
  virtual ~IKvmClipboardApi() = default;

  // --- The window.
  // A hidden message-only window of `className` titled `title`, owned by the calling thread.
  // 0 on failure (no display, no resources); a failure is not otherwise reported.
  virtual TKvmClipWindow CreateMessageWindow(const std::string& className,
                                             const std::string& title) = 0;
  // Destroys a window of the calling thread. False when it is not one. Closes the clipboard
  // if the window had it open; what the window put on the clipboard stays there as far as
  // the system keeps it (x11: the selection is given up).
  virtual bool DestroyWindow(TKvmClipWindow window) = 0;
  // Removes the next message waiting for `window` and stores it in `message`. False, at
  // once, when none is waiting; never waits.
  virtual bool PeekMessage(TKvmClipWindow window, TKvmClipMessage& message) = 0;
  // Translates key messages into character messages (nothing else here).
  virtual void TranslateMessage(const TKvmClipMessage& message) = 0;
  // Hands a message to its window's handler (for the clipboard: answers to other programs).
  virtual void DispatchMessage(const TKvmClipMessage& message) = 0;

  // --- The clipboard.
  // Changes with every change of the clipboard's contents; 0 when the system keeps none.
  virtual uint32_t ClipboardSequenceNumber() = 0;
  // Opens the clipboard for `window`. False when another window or program has it open
  // (busy), or on failure.
  virtual bool OpenClipboard(TKvmClipWindow window) = 0;
  // Closes the clipboard this thread opened. False when it was not open.
  virtual bool CloseClipboard() = 0;
  // Whether the clipboard holds data of `format` (an open clipboard is not needed).
  virtual bool IsFormatAvailable(uint32_t format) = 0;
  // The data of `format` (a block the system owns), or 0 when there is none, the clipboard
  // is not open, or the data cannot be produced.
  virtual TKvmMemHandle GetData(uint32_t format) = 0;
  // Empties the open clipboard and makes the opening window its owner. False on failure.
  virtual bool EmptyClipboard() = 0;
  // Places `block` as the data of `format` on the clipboard the caller opened and emptied.
  // True: the system owns the block. False: nothing changed and the block stays the caller's.
  virtual bool SetData(uint32_t format, TKvmMemHandle block) = 0;

  // --- Memory blocks.
  // A new block of `bytes` bytes, its contents unspecified. 0 on failure.
  virtual TKvmMemHandle AllocBlock(uint32_t flags, uint64_t bytes) = 0;
  // The size of a block in bytes (the system may round it up); 0 when the handle is not a
  // block.
  virtual uint64_t BlockSize(TKvmMemHandle block) = 0;
  // The address of a block's bytes, valid until the matching UnlockBlock. Null on failure.
  virtual void* LockBlock(TKvmMemHandle block) = 0;
  // Undoes one LockBlock. False when the block was not locked.
  virtual bool UnlockBlock(TKvmMemHandle block) = 0;
  // Frees a block the caller owns. False when the handle is not such a block.
  virtual bool FreeBlock(TKvmMemHandle block) = 0;
};

// The largest block TKvmClipBlockStore allocates (64 MiB): far above any clipboard text
// this system handles, low enough that a wrong size cannot exhaust memory.
inline constexpr uint64_t KvmClipBlockStoreMax = uint64_t(64) << 20;

// In-memory movable blocks for the implementations that have no system memory of their own
// (sim, x11). Not locked: its owner serialises the calls.
class TKvmClipBlockStore {
 public:
  // A new block of `bytes` bytes, every byte `fill`; `system` marks a block the system owns.
  // 0 when `bytes` is beyond what the store gives (KvmClipBlockStoreMax).
  TKvmMemHandle Alloc(uint64_t bytes, bool system, uint8_t fill = 0);
  // A new block holding a copy of `bytes`.
  TKvmMemHandle AllocCopy(const std::string& bytes, bool system);
  // Size of a live block; 0 when unknown.
  uint64_t Size(TKvmMemHandle block) const;
  // The bytes of a live block (locked or not); null when unknown.
  const std::vector<uint8_t>* Bytes(TKvmMemHandle block) const;
  // Lock and unlock as in IKvmClipboardApi. Locking a block of 0 bytes fails.
  void* Lock(TKvmMemHandle block);
  bool Unlock(TKvmMemHandle block);
  // Frees a caller-owned block (false for an unknown or system block).
  bool FreeOwned(TKvmMemHandle block);
  // Gives a caller-owned block to the system (false otherwise).
  bool GiveToSystem(TKvmMemHandle block);
  // Frees a system block (when the clipboard lets go of it).
  void FreeSystem(TKvmMemHandle block);
  bool IsSystem(TKvmMemHandle block) const;
  // Blocks alive that the caller owns, and locks not undone over all blocks (leak checks).
  size_t CallerBlocks() const;
  size_t Locks() const;

 private:
  struct Block {
    std::vector<uint8_t> Bytes;
    int Locks = 0;
    bool System = false;
  };
  uint64_t next_ = 0x5000;
  std::map<TKvmMemHandle, Block> blocks_;
};
