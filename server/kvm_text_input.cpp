#include "kvm_text_input.h"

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
