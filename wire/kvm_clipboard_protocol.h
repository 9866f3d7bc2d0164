// kvm_clipboard_protocol: the two clipboard messages and the text rules they share with the
// clipboard back-end.
//
// A controlling viewer asks with 'cQ' (set the server's clipboard, read it, or both) and the
// server answers with 'cR'. Integers are unsigned little-endian; a text is UTF-8 without a
// terminator and at most KvmClipMaxText bytes.
//
//   'cQ'  offset 0 'c', 1 'Q', 2 Epoch u32 (not 0), 6 Serial u32 (not 0), 10 Op u8 (1..3),
//         11 KnownSerial u32 (any), 15 Text (length - 15 bytes)
//   'cR'  offset 0 'c', 1 'R', 2 Epoch u32, 6 Serial u32, 10 SetStatus u8, 11 GetStatus u8,
//         12 HasText u8 (0 or 1), 13 Text
//
// Texts the server sends end their lines with LF alone; texts it receives may use CR LF or a
// lone CR, which NormalizeClipText turns into LF before the back-end writes them.
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "kvm_base.h"

// The largest clipboard text on the wire, in UTF-8 bytes.
inline constexpr uint32_t KvmClipMaxText = 65536;
// Fixed parts of the two messages, and the largest request.
inline constexpr uint32_t KvmClipRequestHeader = 15;
inline constexpr uint32_t KvmClipReplyHeader = 13;
inline constexpr uint32_t KvmClipMaxRequest = KvmClipRequestHeader + KvmClipMaxText;

// The bits of TKvmClipRequest::Op.
inline constexpr uint8_t ClipOpSet = 1;  // replace the server's clipboard with Text
inline constexpr uint8_t ClipOpGet = 2;  // read the server's clipboard

// The status of one clipboard operation in a reply. Both statuses of a reply start at
// ClipNone; an operation that was not requested keeps it.
enum TKvmClipStatus : int32_t {
  ClipNone = 0,         // nothing to report
  ClipOk = 1,           // done; for a read, the text is in the reply
  ClipBusy = 2,         // clipboard could not be opened, or the service did not take the request
  ClipUnavailable = 3,  // no usable clipboard back-end
  ClipNotAllowed = 4,   // viewer not (or no longer) allowed, or the request's epoch is stale
  ClipTooLarge = 5,     // the clipboard's text exceeds the limits
  ClipInvalid = 6,      // malformed text
  ClipFailed = 7,       // a system call failed, or serving raised an exception
  ClipUnchanged = 8,    // the clipboard still holds the text the viewer has; no text sent
  ClipNoText = 9,       // the clipboard holds no Unicode text
};

// A parsed 'cQ' request. When both operations are asked for, the set comes first and the
// read is done only after a successful set.
struct TKvmClipRequest {
  uint32_t Epoch = 0;        // capture-state epoch the viewer last received; never 0
  uint32_t Serial = 0;       // the request's serial; never 0
  uint32_t KnownSerial = 0;  // serial of the reply whose text the viewer holds; 0 = none
  uint8_t Op = 0;            // ClipOpSet, ClipOpGet or both
  TKvmBytes Text;            // UTF-8 text to set; empty unless ClipOpSet is in Op
};

// The data of a 'cR' reply.
struct TKvmClipReply {
  uint32_t Epoch = 0;  // copied from the request
  uint32_t Serial = 0;  // copied from the request
  TKvmClipStatus SetStatus = ClipNone;  // sent as its low byte
  TKvmClipStatus GetStatus = ClipNone;  // sent as its low byte; ClipOk exactly when HasText
  bool HasText = false;
  TKvmBytes Text;  // UTF-8 text read from the clipboard; empty unless HasText
};

// Strict UTF-8: true for a text of at most KvmClipMaxText bytes (the empty text included)
// made only of shortest-form sequences of U+0001..U+D7FF and U+E000..U+10FFFF. False for a
// NUL byte, an overlong form, an encoded surrogate, a value above U+10FFFF, a stray or
// missing continuation byte, or a sequence cut off by the end of the text.
bool IsValidUtf8Text(std::string_view text);

// Empties `dest`; then, when `source` passes IsValidUtf8Text, stores it with every CR LF pair
// and every lone CR turned into one LF and returns true. Otherwise returns false and `dest`
// stays empty.
bool NormalizeClipText(std::string_view source, TKvmBytes& dest);

// Parses a 'cQ' message. Resets `request` first; true only for a well-formed request:
// length KvmClipRequestHeader..KvmClipMaxRequest, Epoch and Serial not 0, Op 1..3, and a
// text that passes IsValidUtf8Text when ClipOpSet is asked for (an empty text sets an empty
// clipboard) or is empty otherwise. On false the record must not be used.
bool ParseClipRequest(std::string_view data, TKvmClipRequest& request);

// Builds the 'cR' message of `reply`, or returns an empty string when the reply is
// inconsistent: Epoch or Serial 0; HasText with a GetStatus other than ClipOk or a text that
// fails IsValidUtf8Text; no HasText with a GetStatus of ClipOk or a non-empty text. The
// status values themselves are not checked: each is sent as its low byte.
TKvmBytes BuildClipReply(const TKvmClipReply& reply);
