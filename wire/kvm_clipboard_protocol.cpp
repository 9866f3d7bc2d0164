#include "kvm_clipboard_protocol.h"

namespace {

uint32_t ReadU32(std::string_view data, size_t offset) {
  return static_cast<uint32_t>(static_cast<uint8_t>(data[offset])) |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[offset + 3])) << 24;
}

void AppendU32(TKvmBytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

bool IsValidUtf8Text(std::string_view text) {
  if (text.size() > KvmClipMaxText) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = p[i];
    if (lead == 0x00) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t value;
    uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;  // a continuation byte, C0/C1 or F5..FF in lead position
    }
    if (n - i - 1 < extra) return false;  // cut off by the end of the text
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = p[i + k];
      if (c < 0x80 || c > 0xBF) return false;
      value = (value << 6) | (c & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF) return false;
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    i += 1 + extra;
  }
  return true;
}

bool NormalizeClipText(std::string_view source, TKvmBytes& dest) {
  dest.clear();
  if (!IsValidUtf8Text(source)) return false;
  dest.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c != '\r') {
      dest.push_back(c);
      continue;
    }
    dest.push_back('\n');
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;  // CR LF is one line end
  }
  return true;
}

bool ParseClipRequest(std::string_view data, TKvmClipRequest& request) {
  request = TKvmClipRequest{};
  if (data.size() < KvmClipRequestHeader || data.size() > KvmClipMaxRequest) return false;
  if (data[0] != 'c' || data[1] != 'Q') return false;
  request.Epoch = ReadU32(data, 2);
  request.Serial = ReadU32(data, 6);
  request.Op = static_cast<uint8_t>(data[10]);
  request.KnownSerial = ReadU32(data, 11);
  if (request.Epoch == 0 || request.Serial == 0) return false;
  if (request.Op < 1 || request.Op > (ClipOpSet | ClipOpGet)) return false;
  const std::string_view text = data.substr(KvmClipRequestHeader);
  if ((request.Op & ClipOpSet) == 0) return text.empty();
  if (!IsValidUtf8Text(text)) return false;
  request.Text.assign(text);
  return true;
}

TKvmBytes BuildClipReply(const TKvmClipReply& reply) {
  if (reply.Serial == 0 || reply.Epoch == 0) return {};
  if (reply.HasText) {
    if (reply.GetStatus != ClipOk || !IsValidUtf8Text(reply.Text)) return {};
  } else if (!reply.Text.empty() || reply.GetStatus == ClipOk) {
    return {};
  }
  TKvmBytes data;
  data.reserve(KvmClipReplyHeader + reply.Text.size());
  data.push_back('c');
  data.push_back('R');
  AppendU32(data, reply.Epoch);
  AppendU32(data, reply.Serial);
  data.push_back(static_cast<char>(static_cast<uint32_t>(reply.SetStatus) & 0xFF));
  data.push_back(static_cast<char>(static_cast<uint32_t>(reply.GetStatus) & 0xFF));
  data.push_back(reply.HasText ? 1 : 0);
  data.append(reply.Text);
  return data;
}
