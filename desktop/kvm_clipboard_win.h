// kvm_clipboard_win: the clipboard back-end on the system clipboard.
//
// TKvmWindowsClipboard owns a hidden message-only window and exchanges Unicode text (UTF-16,
// format KvmClipFormatUnicodeText) with the system clipboard through
// KvmPlatform().Clipboard. Text is given and taken as UTF-8 with LF line ends; what is
// written uses CR LF, and what is read has CR LF and lone CR turned into LF.
//
// Size: a text is judged by its UTF-8 length after that normalisation, the limit of the
// wire (KvmClipMaxText). A block larger than the text it holds (bytes after the terminator)
// is read up to the terminator, and any text SetText accepts reads back whole, however many
// CRs its line ends gain on the clipboard.
//
// Each call opens the clipboard only for the moment it needs it and keeps nothing open or
// locked between calls. A busy clipboard (open elsewhere) is reported, never retried here.
//
// Threads: create, use and destroy an instance on one thread (the window belongs to it).
#pragma once

#include <memory>

#include "kvm_clipboard_base.h"
#include "kvm_platform_clipboard.h"

// The window's class and title.
inline constexpr const char* KvmClipWindowClass = "STATIC";
inline constexpr const char* KvmClipWindowTitle = "Vimbrix clipboard";

// The longest text in UTF-16 units that can still normalise to KvmClipMaxText UTF-8 bytes
// (every CR LF pair of the clipboard gives one LF): a longer text is too large unread.
inline constexpr uint64_t KvmClipMaxTextUnits = 2 * uint64_t(KvmClipMaxText);

class TKvmWindowsClipboard final : public TKvmClipboardBackend {
 public:
  // Creates the window through the installed clipboard service. A failed creation (or no
  // service installed) is not an error: Window stays 0 and the back-end is unavailable.
  TKvmWindowsClipboard();
  // Destroys the window, if there is one.
  ~TKvmWindowsClipboard() override;

  // Window is not 0.
  bool IsAvailable() override;
  // The system's clipboard sequence number widened without sign; 0 when the system keeps
  // none or no clipboard service is installed. Works without the window.
  int64_t SequenceNumber() override;
  // Dispatches every message waiting for the window; nothing without a window. Never waits.
  void PumpMessages() override;
  // Empties `text`, then in this order, the first failure deciding: ClipUnavailable (no
  // window); ClipBusy (the clipboard cannot be opened); ClipNoText (no Unicode text);
  // ClipFailed (no data); ClipInvalid (block below 2 bytes or odd); ClipFailed (the block
  // cannot be locked); ClipInvalid (no zero unit in a block of at most
  // KvmClipMaxTextUnits + 1 units) or ClipTooLarge (none within the first
  // KvmClipMaxTextUnits + 1 units of a larger block); ClipInvalid (an unpaired surrogate);
  // ClipTooLarge (over KvmClipMaxText UTF-8 bytes once normalised); ClipInvalid (not valid
  // text); else ClipOk with the normalised text. The clipboard is closed and the block
  // unlocked on every path.
  TKvmClipStatus GetText(TKvmBytes& text) override;
  // ClipUnavailable (no window); ClipInvalid (NormalizeClipText refuses the text: over
  // KvmClipMaxText bytes, a NUL, malformed UTF-8; nothing touched); ClipFailed (no memory);
  // ClipBusy (the clipboard cannot be opened); ClipFailed (emptying or placing fails); else
  // ClipOk with the text, LF written as CR LF, as the clipboard's only format. The block is
  // filled before the clipboard is opened.
  TKvmClipStatus SetText(const TKvmBytes& text) override;

  // The message-only window; 0 when it could not be created.
  TKvmClipWindow Window = 0;

 private:
  IKvmClipboardApi* const api_;  // the service at construction; null when none is installed
};

// The factory of this system: a new TKvmWindowsClipboard.
std::unique_ptr<TKvmClipboardBackend> CreateClipboardBackend();
