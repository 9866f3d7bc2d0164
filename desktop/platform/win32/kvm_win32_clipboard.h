// kvm_win32_clipboard: the clipboard service on the real Windows calls.
//
// CreateWindowExW (the given class and title, parent HWND_MESSAGE, the module handle of
// GetModuleHandleA(NULL)) / DestroyWindow, PeekMessageA with PM_REMOVE, TranslateMessage,
// DispatchMessageA, GetClipboardSequenceNumber, OpenClipboard, CloseClipboard,
// IsClipboardFormatAvailable, GetClipboardData, EmptyClipboard, SetClipboardData,
// GlobalAlloc, GlobalSize, GlobalLock, GlobalUnlock, GlobalFree.
//
// The class and title arrive as UTF-8 and are converted once per window. A message's MSG
// record travels in TKvmClipMessage::Native.
//
// Thread rules: as the interface (a window is used on the thread that created it).
#pragma once

#include "kvm_platform_clipboard.h"

class TKvmWin32Clipboard final : public IKvmClipboardApi {
 public:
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
};
