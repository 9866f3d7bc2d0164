// Feeds arbitrary bytes to every parser of the viewer's commands ('A', 'N', 'W', 'K', 'M',
// 'Y') and to the little-endian readers. The input is copied into a buffer of exactly its
// size so AddressSanitizer catches any read past the end. Each message has one encoding, so
// an accepted input must lay out again from the parsed values into the very same bytes, and
// satisfy every rule its parser promises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kvm_protocol.h"
#include "kvm_wire.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

std::string Le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view msg(copy.get(), size);

  uint32_t serial = 1;
  const bool ack = ParseAckMessage(msg, serial);
  Check(ack == (serial != 0));
  if (ack) Check(msg == "A" + Le(serial, 4));
  const bool nack = ParseNackMessage(msg, serial);
  Check(nack == (serial != 0));
  if (nack) Check(msg == "N" + Le(serial, 4));
  Check(!(ack && nack));

  int16_t delta = 1;
  if (ParseWheelMessage(msg, delta)) {
    Check(delta >= -12 && delta <= 12);
    Check(msg == "W" + Le(static_cast<uint16_t>(delta), 2));
  } else if (msg.size() != KvmWheelLength || msg[0] != 'W') {
    Check(delta == 0);
  }

  bool down = false;
  uint16_t key = 0;
  if (ParseKeyMessage(msg, down, key)) {
    Check(key >= 1 && key <= 255);
    Check(msg == "K" + std::string(1, down ? '\1' : '\0') + Le(key, 2));
  }

  uint8_t kind = 0, button = 0;
  uint16_t x = 0, y = 0;
  if (ParseMouseMessage(msg, kind, button, x, y)) {
    Check(kind <= 2 && button <= 3 && (kind == 0 || button >= 1));
    Check(msg == "M" + Le(kind, 1) + Le(button, 1) + Le(x, 2) + Le(y, 2));
  }

  TKvmShortcutKeys keys = {1};
  if (ParseShortcutMessage(msg, keys)) {
    Check(keys.size() == 2 || keys.size() == 3);
    std::string rebuilt = "Y" + Le(static_cast<uint32_t>(keys.size()), 1);
    for (uint16_t k : keys) {
      Check(k >= 1 && k <= 255);
      rebuilt += Le(k, 1);
    }
    Check(msg == rebuilt);
  } else {
    Check(keys.empty());
  }

  // The readers at every offset, in range or not.
  for (size_t offset = 0; offset <= size + 4; ++offset) {
    const uint16_t v16 = ReadU16LE(msg, offset);
    const uint32_t v32 = ReadU32LE(msg, offset);
    if (offset + 2 > size) Check(v16 == 0);
    if (offset + 4 > size) Check(v32 == 0);
    if (offset + 4 <= size) Check((v32 & 0xFFFF) == v16);
  }
  return 0;
}
