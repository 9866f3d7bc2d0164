// kvm_clipboard_base: the clipboard back-end the clipboard service drives.
//
// A back-end reads and replaces the text of the desktop's clipboard. Text crosses this
// interface as UTF-8 with LF line ends, at most KvmClipMaxText bytes, checked with
// IsValidUtf8Text and normalised with NormalizeClipText (kvm_clipboard_protocol). Every
// operation answers a TKvmClipStatus; a back-end never answers ClipNone, ClipNotAllowed or
// ClipUnchanged, which belong to the service.
//
// Lifecycle and threads: the service calls the factory on its own thread and makes every
// later call there, the destructor included; a back-end needs no lock and may hold objects
// tied to that thread (a window).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kvm_base.h"
#include "kvm_clipboard_protocol.h"

class TKvmClipboardBackend {
 public:
  TKvmClipboardBackend() = default;
  virtual ~TKvmClipboardBackend();
  TKvmClipboardBackend(const TKvmClipboardBackend&) = delete;
  TKvmClipboardBackend& operator=(const TKvmClipboardBackend&) = delete;

  // Whether the back-end can reach the clipboard at all. When false, GetText and SetText
  // answer ClipUnavailable.
  virtual bool IsAvailable() = 0;
  // A number that changes whenever the clipboard's contents change; 0 = unknown (the
  // default). The service compares two readings to tell a rewrite of the same text.
  virtual int64_t SequenceNumber();
  // Handles what the system sent the back-end since the last call; never waits. The
  // service calls it at least every 20 ms and between retries. Default: nothing.
  virtual void PumpMessages();
  // Called once after each read attempt loop, whatever its outcome. Default: nothing.
  virtual void EndRead();
  // Empties `text`, then reads the clipboard's text into it: ClipOk with the normalised
  // text, or ClipBusy, ClipUnavailable, ClipTooLarge, ClipInvalid, ClipFailed or ClipNoText
  // with `text` empty.
  virtual TKvmClipStatus GetText(TKvmBytes& text) = 0;
  // Replaces the clipboard's contents with `text` (any line ends): ClipOk, or ClipBusy,
  // ClipUnavailable, ClipInvalid (the text fails NormalizeClipText; the clipboard is
  // untouched) or ClipFailed.
  virtual TKvmClipStatus SetText(const TKvmBytes& text) = 0;
};

// Makes a new back-end that the caller owns. It may raise; it is called on the thread that
// will use the back-end.
using TKvmClipboardBackendFactory = std::function<std::unique_ptr<TKvmClipboardBackend>()>;
