#include "kvm_protocol.h"

#include "kvm_wire.h"

namespace {

// The frame limits of kvm_frame, repeated here because the wire library sits below video.
constexpr uint32_t MaxVideoSide = 32768;
constexpr uint64_t MaxVideoPixels = 67108864;

}  // namespace

uint32_t NextSerial(uint32_t current) {
  return current == UINT32_MAX ? 1 : current + 1;
}

void BucketInit(TKvmTokenBucket& bucket, uint32_t burst, uint32_t rate, uint64_t now) {
  bucket.Capacity = static_cast<uint64_t>(burst) * 1000;
  bucket.Tokens = bucket.Capacity;
  bucket.RatePerSec = rate;
  bucket.LastTick = now;
}

bool BucketTake(TKvmTokenBucket& bucket, uint32_t cost, uint64_t now) {
  uint64_t elapsed = now >= bucket.LastTick ? now - bucket.LastTick : 0;
  bucket.LastTick = now;
  if (elapsed > KvmBucketMaxRefillMs) elapsed = KvmBucketMaxRefillMs;
  const uint64_t refill = bucket.RatePerSec * elapsed;
  if (bucket.Tokens > bucket.Capacity || refill >= bucket.Capacity - bucket.Tokens) {
    bucket.Tokens = bucket.Capacity;
  } else {
    bucket.Tokens += refill;
  }
  const uint64_t need = static_cast<uint64_t>(cost) * 1000;
  if (need > bucket.Tokens) return false;
  bucket.Tokens -= need;
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() > KvmMaxTokenLength || b.size() > KvmMaxTokenLength) return false;
  uint32_t diff = static_cast<uint32_t>(a.size() ^ b.size());
  for (size_t i = 0; i < KvmMaxTokenLength; ++i) {
    const uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
    const uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
    diff |= static_cast<uint32_t>(x ^ y);
    // Keeps the optimizer from cutting the loop short once diff is known to be non-zero.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0 && !a.empty();
}

bool IsLoopbackHost(std::string_view host) {
  size_t begin = 0;
  size_t end = host.size();
  while (begin < end && static_cast<uint8_t>(host[begin]) <= 32) ++begin;
  while (end > begin && static_cast<uint8_t>(host[end - 1]) <= 32) --end;
  std::string lower(host.substr(begin, end - begin));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

const char* SessionStateText(uint8_t state) {
  switch (state) {
    case 1:
      return "Session active";
    case 2:
      return "Session verrouillee";
    case 3:
      return "Session inactive/deconnectee";
    case 4:
      return "Session changed: restart the server in the intended session";
    case 5:
      return "Capture unavailable";
    default:
      return "Unknown session state (sharing suspended)";
  }
}

void PutU16LE(TKvmBytes& data, size_t offset, uint16_t value) {
  WriteU16LE(data, offset, value);
}

void PutU32LE(TKvmBytes& data, size_t offset, uint32_t value) {
  WriteU32LE(data, offset, value);
}

TKvmBytes BuildStateMessage(uint8_t captureOk, uint8_t sessionState, uint32_t epoch) {
  TKvmBytes msg(KvmStateMessageLength, '\0');
  msg[0] = 'D';
  msg[1] = static_cast<char>(captureOk);
  msg[2] = static_cast<char>(sessionState);
  PutU32LE(msg, 3, epoch);
  return msg;
}

TKvmBytes BuildTextInputReply(uint32_t serial, uint8_t status, uint16_t count) {
  TKvmBytes msg(KvmTextInputReplyLength, '\0');
  msg[0] = 'I';
  PutU32LE(msg, 1, serial);
  msg[5] = static_cast<char>(status);
  PutU16LE(msg, 6, count);
  return msg;
}

TKvmBytes BuildVideoPacket(uint16_t width, uint16_t height, std::string_view payload) {
  const auto sideOk = [](uint32_t side) {
    return side >= 2 && side <= MaxVideoSide && side % 2 == 0;
  };
  if (!sideOk(width) || !sideOk(height)) return {};
  if (static_cast<uint64_t>(width) * height > MaxVideoPixels) return {};
  if (payload.size() < KvmMinVideoPayload || payload.size() > KvmMaxPayload) return {};
  TKvmBytes msg;
  msg.reserve(KvmVideoHeaderLength + payload.size());
  msg.resize(KvmVideoHeaderLength);
  msg[0] = 'V';
  msg[1] = 1;
  PutU16LE(msg, 2, width);
  PutU16LE(msg, 4, height);
  PutU32LE(msg, 6, static_cast<uint32_t>(payload.size()));
  msg.append(payload);
  return msg;
}
