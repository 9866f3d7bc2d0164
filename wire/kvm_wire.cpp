#include "kvm_wire.h"

namespace {

uint8_t ByteAt(std::string_view data, size_t offset) {
  return static_cast<uint8_t>(data[offset]);
}

bool Fits(size_t size, size_t offset, size_t width) {
  return offset <= size && width <= size - offset;
}

// A message of `length` zero bytes starting with `tag`, to be filled field by field.
TKvmBytes Blank(char tag, size_t length) {
  TKvmBytes msg(length, '\0');
  msg[0] = tag;
  return msg;
}

bool ParseSerialMessage(std::string_view msg, char tag, uint32_t& serial) {
  serial = 0;
  if (msg.size() != KvmAckLength || msg[0] != tag) return false;
  serial = ReadU32LE(msg, 1);
  return serial != 0;
}

}  // namespace

uint16_t ReadU16LE(std::string_view data, size_t offset) {
  if (!Fits(data.size(), offset, 2)) return 0;
  return static_cast<uint16_t>(ByteAt(data, offset) | ByteAt(data, offset + 1) << 8);
}

uint32_t ReadU32LE(std::string_view data, size_t offset) {
  if (!Fits(data.size(), offset, 4)) return 0;
  return static_cast<uint32_t>(ByteAt(data, offset)) |
         static_cast<uint32_t>(ByteAt(data, offset + 1)) << 8 |
         static_cast<uint32_t>(ByteAt(data, offset + 2)) << 16 |
         static_cast<uint32_t>(ByteAt(data, offset + 3)) << 24;
}

void WriteU16LE(TKvmBytes& data, size_t offset, uint16_t value) {
  if (!Fits(data.size(), offset, 2)) return;
  data[offset] = static_cast<char>(value & 0xFF);
  data[offset + 1] = static_cast<char>(value >> 8);
}

void WriteU32LE(TKvmBytes& data, size_t offset, uint32_t value) {
  if (!Fits(data.size(), offset, 4)) return;
  for (size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void ClearCursorShape(TKvmCursorShape& shape) {
  shape.Hash = 0;
  shape.Width = 0;
  shape.Height = 0;
  shape.HotX = 0;
  shape.HotY = 0;
  shape.Pixels.clear();
}

bool CursorShapeValid(const TKvmCursorShape& shape) {
  if (shape.Hash == 0) return false;
  if (shape.Width < 1 || shape.Width > KvmMaxCursorSide) return false;
  if (shape.Height < 1 || shape.Height > KvmMaxCursorSide) return false;
  if (shape.HotX >= shape.Width || shape.HotY >= shape.Height) return false;
  return shape.Pixels.size() == static_cast<size_t>(shape.Width) * shape.Height * 4;
}

TKvmBytes BuildSizeMessage(uint16_t width, uint16_t height) {
  TKvmBytes msg = Blank('S', KvmSizeMessageLength);
  WriteU16LE(msg, 1, width);
  WriteU16LE(msg, 3, height);
  return msg;
}

TKvmBytes BuildTilePacket(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                          std::string_view jpeg) {
  TKvmBytes msg;
  msg.reserve(KvmTileHeaderLength + jpeg.size());
  msg.resize(KvmTileHeaderLength);
  msg[0] = 'T';
  WriteU16LE(msg, 1, x);
  WriteU16LE(msg, 3, y);
  WriteU16LE(msg, 5, width);
  WriteU16LE(msg, 7, height);
  msg.append(jpeg);
  return msg;
}

TKvmBytes BuildCursorMessage(uint16_t x, uint16_t y, uint8_t visible) {
  TKvmBytes msg = Blank('C', KvmCursorMessageLength);
  msg[1] = static_cast<char>(visible);
  WriteU16LE(msg, 2, x);
  WriteU16LE(msg, 4, y);
  return msg;
}

TKvmBytes BuildCursorShapeMessage(const TKvmCursorShape& shape) {
  if (!CursorShapeValid(shape)) return {};
  TKvmBytes msg;
  msg.reserve(KvmCursorShapeHeaderLength + shape.Pixels.size());
  msg.resize(KvmCursorShapeHeaderLength);
  msg[0] = 'H';
  WriteU32LE(msg, 1, shape.Hash);
  WriteU16LE(msg, 5, shape.Width);
  WriteU16LE(msg, 7, shape.Height);
  WriteU16LE(msg, 9, shape.HotX);
  WriteU16LE(msg, 11, shape.HotY);
  msg.append(shape.Pixels);
  return msg;
}

TKvmBytes BuildBatchEndMessage(uint32_t serial) {
  TKvmBytes msg = Blank('B', KvmBatchEndLength);
  WriteU32LE(msg, 1, serial);
  return msg;
}

bool ParseAckMessage(std::string_view msg, uint32_t& serial) {
  return ParseSerialMessage(msg, 'A', serial);
}

bool ParseNackMessage(std::string_view msg, uint32_t& serial) {
  return ParseSerialMessage(msg, 'N', serial);
}

bool ParseWheelMessage(std::string_view msg, int16_t& delta) {
  delta = 0;
  if (msg.size() != KvmWheelLength || msg[0] != 'W') return false;
  delta = static_cast<int16_t>(ReadU16LE(msg, 1));
  return delta >= -KvmMaxWheelNotches && delta <= KvmMaxWheelNotches;
}

bool ParseKeyMessage(std::string_view msg, bool& down, uint16_t& key) {
  if (msg.size() != KvmKeyLength || msg[0] != 'K') return false;
  const uint8_t state = ByteAt(msg, 1);
  down = state == 1;
  key = ReadU16LE(msg, 2);
  return state <= 1 && key >= 1 && key <= 255;
}

bool ParseMouseMessage(std::string_view msg, uint8_t& kind, uint8_t& button, uint16_t& x,
                       uint16_t& y) {
  if (msg.size() != KvmMouseLength || msg[0] != 'M') return false;
  kind = ByteAt(msg, 1);
  button = ByteAt(msg, 2);
  x = ReadU16LE(msg, 3);
  y = ReadU16LE(msg, 5);
  if (kind > 2 || button > 3) return false;
  return kind == 0 || button >= 1;
}

bool ParseShortcutMessage(std::string_view msg, TKvmShortcutKeys& keys) {
  keys.clear();
  if (msg.size() < KvmShortcutMinLength || msg.size() > KvmShortcutMaxLength || msg[0] != 'Y') {
    return false;
  }
  const uint8_t count = ByteAt(msg, 1);
  if ((count != 2 && count != 3) || msg.size() != static_cast<size_t>(count) + 2) return false;
  for (size_t i = 0; i < count; ++i) {
    if (ByteAt(msg, 2 + i) == 0) return false;
  }
  for (size_t i = 0; i < count; ++i) keys.push_back(ByteAt(msg, 2 + i));
  return true;
}
