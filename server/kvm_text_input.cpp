#include "kvm_text_input.h"

#include <array>
#include <mutex>

#include "kvm_admission.h"
#include "kvm_desktop.h"
#include "kvm_protocol.h"
#include "kvm_server.h"

namespace {

// The length of the sequence a lead byte starts, or 0 when the byte cannot start one here:
// C0 controls, DEL, continuation bytes, the overlong leads C0 and C1, and F5..FF.
size_t SequenceLength(uint8_t lead) {
  if (lead >= 0x20 && lead <= 0x7E) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after `lead`: narrower than 80..BF after the leads whose
// full range would admit overlong forms (E0, F0), surrogates (ED) or values above U+10FFFF
// (F4).
void SecondByteRange(uint8_t lead, uint8_t& low, uint8_t& high) {
  low = 0x80;
  high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
}

bool IsTypable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp <= 0x10FFFF;
}

bool Decode(std::string_view data, size_t offset, size_t count, TKvmCodePoints& out) {
  if (count < 1 || count > KvmTextMaxBytes) return false;
  if (offset > data.size() || count > data.size() - offset) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t pos = offset;
  const size_t end = offset + count;
  while (pos < end) {
    if (out.size() == KvmTextMaxCodePoints) return false;
    const uint8_t lead = bytes[pos];
    const size_t length = SequenceLength(lead);
    if (length == 0 || length > end - pos) return false;
    uint32_t cp = lead;
    if (length > 1) {
      cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      uint8_t low, high;
      SecondByteRange(lead, low, high);
      for (size_t i = 1; i < length; ++i) {
        const uint8_t b = bytes[pos + i];
        if ((b & 0xC0) != 0x80) return false;
        if (i == 1 && (b < low || b > high)) return false;
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (!IsTypable(cp)) return false;
    out.push_back(cp);
    pos += length;
  }
  return true;
}

}  // namespace

bool DecodeUtf8CodePoints(std::string_view data, size_t offset, size_t count,
                          TKvmCodePoints& codePoints) {
  codePoints.clear();
  if (Decode(data, offset, count, codePoints)) return true;
  codePoints.clear();
  return false;
}

bool ParseTextInputMessage(std::string_view message, uint32_t& serial,
                           TKvmCodePoints& codePoints) {
  serial = 0;
  codePoints.clear();
  if (message.size() < 2 || message[0] != 'X') return false;
  if (message.size() < KvmTextMinMessage || message.size() > KvmTextMaxMessage) return false;
  if (static_cast<uint8_t>(message[1]) != KvmTextInputVersion) return false;
  serial = ReadU32LE(message, 2);
  if (serial == 0) return false;
  const size_t textLength = message.size() - KvmTextInputHeaderLength;
  if (ReadU16LE(message, 6) != textLength) return false;
  return DecodeUtf8CodePoints(message, KvmTextInputHeaderLength, textLength, codePoints);
}

// ---- Typing: TKvmServer methods ---------------------------------------------------------

namespace {

constexpr const char* kTextSuspended = "Input suspended or time limit exceeded";
constexpr const char* kRestoreIncomplete = "Restauration modificateurs incomplete";

using TKvmLiftedKeys = std::array<bool, KvmTextModifierKeys.size()>;

// Presses the lifted modifiers again, in table order, as far as input allows. A modifier
// that cannot be pressed no longer counts as held by the viewer; when the press itself
// failed its release becomes pending, since the desktop's state of that key is unknown.
// False when any could not be pressed. Never raises. REQUIRES: server lock held.
bool RestoreModifiers(TKvmServer& server, TKvmClientState& client, const TKvmLiftedKeys& lifted) {
  bool complete = true;
  for (size_t i = 0; i < KvmTextModifierKeys.size(); ++i) {
    if (!lifted[i]) continue;
    const uint8_t vk = KvmTextModifierKeys[i];
    bool allowed = false;
    try {
      allowed = InputAllowed();
      if (allowed) {
        SendKey(true, vk);
        continue;
      }
    } catch (...) {
    }
    complete = false;
    client.KeyDown[vk] = false;
    if (allowed) server.PendingKeyUp[vk] = true;
  }
  return complete;
}

// Lifts the viewer's held modifiers, types `codePoints` within KvmTextTimeLimitMs while
// input stays allowed, and presses the modifiers again. Answers the reply's status; `typed`
// counts the code points injected. Never raises. REQUIRES: server lock held.
uint8_t Commit(TKvmServer& server, TKvmClientState& client, const TKvmCodePoints& codePoints,
               uint16_t& typed) {
  typed = 0;
  const uint64_t start = server.Now();
  TKvmLiftedKeys lifted{};
  try {
    try {
      for (size_t i = 0; i < KvmTextModifierKeys.size(); ++i) {
        const uint8_t vk = KvmTextModifierKeys[i];
        if (!client.KeyDown[vk]) continue;
        SendKey(false, vk);
        lifted[i] = true;
      }
      for (const uint32_t cp : codePoints) {
        const uint64_t now = server.Now();
        if ((now > start && now - start > KvmTextTimeLimitMs) || !InputAllowed()) {
          throw Exception(kTextSuspended);
        }
        SendUnicode(cp);
        ++typed;
      }
    } catch (...) {
      RestoreModifiers(server, client, lifted);
      throw;
    }
    if (!RestoreModifiers(server, client, lifted)) throw Exception(kRestoreIncomplete);
  } catch (...) {
    // Neither the text nor the error's message is printed: either may tell what was typed.
    KvmPrintClientLine(client.ConnectionId, client.Lines.Take(server.Now()),
                       "[input] Commit interrupted (content not logged)");
    return typed > 0 ? TextInterrupted : TextNothingTyped;
  }
  return TextTyped;
}

// A message that is not the next of the client's serial sequence gets its reply here and is
// not recorded: a repeat of the last recorded serial is answered with the stored reply when
// the bytes are the same (else a conflict), any other serial with a conflict. False for the
// next serial. REQUIRES: server lock held.
bool OutOfSequence(const TKvmClientState& client, uint32_t serial, const TKvmBytes& message,
                   TKvmBytes& reply) {
  if (serial != 0 && serial == client.LastTextSerial) {
    reply = message == client.LastTextPayload && !client.LastTextReply.empty()
                ? client.LastTextReply
                : BuildTextInputReply(serial, TextSerialConflict, 0);
    return true;
  }
  if (serial != NextSerial(client.LastTextSerial)) {
    reply = BuildTextInputReply(serial, TextSerialConflict, 0);
    return true;
  }
  return false;
}

}  // namespace

void TKvmServer::TypeUnicodeText(uint32_t serial, const TKvmBytes& message, TKvmBytes& reply,
                                 const TKvmCodePoints& codePoints, int64_t connectionId) {
  reply = BuildTextInputReply(serial, TextNotExecuted, 0);
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  if (index < 0) return;
  TKvmClientState& client = Clients[index];
  if (OutOfSequence(client, serial, message, reply)) return;
  // Recorded before it is carried out: a resend never types it again, whatever happens.
  client.LastTextSerial = serial;
  client.LastTextPayload = message;
  client.LastTextReply = reply;

  uint8_t status = TextNotExecuted;
  uint16_t typed = 0;
  if (ControlOwner == connectionId && CaptureOk && InputAllowed() &&
      codePoints.size() <= KvmTextMaxCodePoints &&
      BucketTake(client.TextBucket, static_cast<uint32_t>(codePoints.size()), Now())) {
    status = Commit(*this, client, codePoints, typed);
  }
  reply = BuildTextInputReply(serial, status, typed);
  client.LastTextReply = reply;
}

void TKvmServer::RecordRejectedText(uint32_t serial, const TKvmBytes& message,
                                    TKvmBytes& reply, int64_t connectionId) {
  reply = BuildTextInputReply(serial, TextNothingTyped, 0);
  std::lock_guard<std::mutex> lock(Lock);
  const int32_t index = FindClient(connectionId);
  if (index < 0) return;
  TKvmClientState& client = Clients[index];
  if (OutOfSequence(client, serial, message, reply)) return;
  client.LastTextSerial = serial;
  client.LastTextPayload = message;
  client.LastTextReply = reply;
}
