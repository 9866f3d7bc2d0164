// kvm_x11_clipboard: the clipboard service on X11, over the CLIPBOARD selection.
//
// The message-only window is an unmapped X window on a connection of its own, opened when
// the window is created (display `displayName`, or $DISPLAY when empty) and closed when it
// is destroyed. No display, or one that cannot be opened: CreateMessageWindow answers 0 and
// the back-end reports itself unavailable.
//
// How the Windows clipboard calls map onto the selection:
//   OpenClipboard   marks the clipboard open for the window (nothing is asked of the server;
//                   fails only when it is open already).
//   IsFormatAvailable / GetData (Unicode text)
//                   convert the selection to UTF8_STRING (or STRING when the owner refuses
//                   it), following an incremental (INCR) transfer, waiting at most
//                   KvmX11ConvertTimeoutMs while answering other clients, and present the
//                   text as a UTF-16 block with its terminator. No owner, or an owner that
//                   offers no text (a picture only): no Unicode text. An owner that does not
//                   answer in time: the format is reported present but GetData fails, as a
//                   Windows owner that cannot render its data does. Bytes that are not
//                   UTF-8 become lone low surrogates (0xDC00 + byte), which readers refuse
//                   as malformed; a selection above KvmX11SelectionReadLimit bytes is
//                   presented cut there, without a terminator (longer than any text a reader
//                   accepts). Our own selection is read without a round trip.
//   EmptyClipboard  takes ownership of CLIPBOARD with a server timestamp, holding no text.
//   SetData         keeps the block's text as UTF-8 with CR LF and lone CR turned into LF,
//                   the X convention, and frees the block (the "system" took it).
//   PumpMessages    (PeekMessage / DispatchMessage) answers other clients' SelectionRequest
//                   events for TARGETS, TIMESTAMP, UTF8_STRING and STRING (Latin-1, other
//                   characters as '?'), and drops the text when another client takes the
//                   selection (SelectionClear).
//   ClipboardSequenceNumber
//                   counts selection-owner changes reported by XFIXES (ours included), from
//                   1, never 0 after a wrap; 0 without a window or without XFIXES.
// What the window owns is lost with it: the selection is given up when it is destroyed.
//
// Memory blocks are in-memory (TKvmClipBlockStore); a block from GetData lives until the
// clipboard is closed.
//
// X errors on this connection (a requestor that vanished) are ignored; errors of other
// connections go to the handler that was installed before. A connection that breaks (the
// server went away) does not end the process: from then on the clipboard cannot be opened
// and waits end at once, until the window is destroyed. One window at a time.
//
// Thread rules: the thread that creates the window makes every call until it destroys it
// (the clipboard service's thread); no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvm_platform_clipboard.h"

// How long one read waits for the owner of the selection, in milliseconds.
inline constexpr uint64_t KvmX11ConvertTimeoutMs = 1000;
// The most selection bytes one read takes. Every three bytes give at least one UTF-16 unit,
// so a selection cut here still holds far more units than the longest text a reader
// accepts (twice KvmClipMaxText units).
inline constexpr uint64_t KvmX11SelectionReadLimit = uint64_t(1) << 20;

class TKvmX11Clipboard final : public IKvmClipboardApi {
 public:
  explicit TKvmX11Clipboard(std::string displayName = "");
  ~TKvmX11Clipboard() override;
  TKvmX11Clipboard(const TKvmX11Clipboard&) = delete;
  TKvmX11Clipboard& operator=(const TKvmX11Clipboard&) = delete;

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

 private:
  class Connection;  // the X connection and selection state (Xlib stays out of this header)

  const std::string displayName_;
  std::unique_ptr<Connection> conn_;  // while a window exists
  TKvmClipBlockStore blocks_;
};
