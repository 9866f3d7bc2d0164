// kvm_wire: the binary messages between the server and a viewer, their builders and the
// parsers of the viewer's commands.
//
// Each message is the whole payload of one binary WebSocket frame. Byte 0 is an ASCII tag;
// integers are little-endian and unsigned unless stated; there is no length prefix, so the
// frame length is the message length. A viewer's message is valid only at its exact length
// with every field in range.
//
// Server to viewer (offsets from the tag):
//   'S' 5       1 width u16, 3 height u16 (of the encoded image)
//   'T' 9 + n   1 x u16, 3 y u16, 5 width u16, 7 height u16, 9 JPEG of that rectangle
//   'C' 6       1 visible u8 (1 shown, 0 hidden), 2 x u16, 4 y u16 (normalized 0..65535)
//   'H' 13 + W x H x 4
//               1 hash u32, 5 W u16, 7 H u16, 9 hot x u16, 11 hot y u16,
//               13 pixels: rows top to bottom, premultiplied blue, green, red, alpha
//   'B' 5       1 batch serial u32
//   ('D', 'I' and 'V' are built by kvm_protocol; 'cR' by kvm_clipboard_protocol.)
// Viewer to server:
//   'A' / 'N' 5 1 batch serial u32 (not 0)
//   'M' 7       1 kind u8 (0 move, 1 press, 2 release), 2 button u8 (0 none, 1 left,
//               2 right, 3 middle), 3 x u16, 5 y u16
//   'K' 4       1 down u8 (1 down, 0 up), 2 virtual key u16 (1..255)
//   'W' 3       1 delta s16, in notches, -12..12
//   'Y' 4 or 5  1 count u8 (2 or 3), 2 count key bytes (not 0), in press order
//
// Every function is pure, keeps no state and may run on any thread at once. None raises or
// logs. Builders cut each argument to its field's width; parsers read the whole frame
// payload and never read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kvm_base.h"

// Exact lengths of the fixed-size messages, and the fixed part of the others.
inline constexpr size_t KvmSizeMessageLength = 5;
inline constexpr size_t KvmTileHeaderLength = 9;
inline constexpr size_t KvmCursorMessageLength = 6;
inline constexpr size_t KvmCursorShapeHeaderLength = 13;
inline constexpr size_t KvmBatchEndLength = 5;
inline constexpr size_t KvmAckLength = 5;
inline constexpr size_t KvmMouseLength = 7;
inline constexpr size_t KvmKeyLength = 4;
inline constexpr size_t KvmWheelLength = 3;
inline constexpr size_t KvmShortcutMinLength = 4;
inline constexpr size_t KvmShortcutMaxLength = 5;

// The largest cursor shape side, and the largest wheel step in notches either way.
inline constexpr uint16_t KvmMaxCursorSide = 256;
inline constexpr int16_t KvmMaxWheelNotches = 12;

// The cursor image as the cursor capture produces it and the 'H' message carries it.
struct TKvmCursorShape {
  uint32_t Hash = 0;  // content hash; 0 = no shape
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint16_t HotX = 0;
  uint16_t HotY = 0;
  TKvmBytes Pixels;  // Width x Height x 4 bytes: premultiplied B, G, R, A, rows top to bottom
};

// Unicode code points to type, in order.
using TKvmCodePoints = std::vector<uint32_t>;
// Virtual keys of a shortcut, in press order.
using TKvmShortcutKeys = std::vector<uint16_t>;

// Little-endian fields. Reads give 0 and writes do nothing when the bytes at
// offset .. offset + 1 (or + 3) do not all exist; parsers check the length first anyway.
uint16_t ReadU16LE(std::string_view data, size_t offset);
uint32_t ReadU32LE(std::string_view data, size_t offset);
void WriteU16LE(TKvmBytes& data, size_t offset, uint16_t value);
void WriteU32LE(TKvmBytes& data, size_t offset, uint32_t value);

// Resets every field: no shape. Every holder of a shape starts from this.
void ClearCursorShape(TKvmCursorShape& shape);
// True when the 'H' builder accepts the shape: Hash not 0, Width and Height 1..256, HotX
// below Width, HotY below Height and exactly Width x Height x 4 pixel bytes.
bool CursorShapeValid(const TKvmCursorShape& shape);

TKvmBytes BuildSizeMessage(uint16_t width, uint16_t height);
// Copies the JPEG unchanged and checks nothing: an empty payload gives a 9-byte message.
TKvmBytes BuildTilePacket(uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                          std::string_view jpeg);
TKvmBytes BuildCursorMessage(uint16_t x, uint16_t y, uint8_t visible);
// Empty when the shape is not valid (CursorShapeValid): the caller then sends no 'H'.
TKvmBytes BuildCursorShapeMessage(const TKvmCursorShape& shape);
TKvmBytes BuildBatchEndMessage(uint32_t serial);

// 'A' and 'N': true at length 5 with the right tag and a serial other than 0. Serial is set
// to 0 first, then to the read value when length and tag match.
bool ParseAckMessage(std::string_view msg, uint32_t& serial);
bool ParseNackMessage(std::string_view msg, uint32_t& serial);
// 'W': true when the delta is -12..12. Delta is set to 0 first, then to the read value when
// length and tag match, even when it is out of range.
bool ParseWheelMessage(std::string_view msg, int16_t& delta);
// 'K': true when byte 1 is 0 or 1 and the key is 1..255. The out-values are written when
// length and tag match, even when a value is invalid; untouched otherwise.
bool ParseKeyMessage(std::string_view msg, bool& down, uint16_t& key);
// 'M': true when kind <= 2, button <= 3 and, for a press or release, button 1..3. The
// out-values are written when length and tag match, even when a value is invalid.
bool ParseMouseMessage(std::string_view msg, uint8_t& kind, uint8_t& button, uint16_t& x,
                       uint16_t& y);
// 'Y': true when the length is 4 or 5, equals count + 2 with count 2 or 3, and no key byte is
// 0. Keys is emptied first and filled only when the message is valid.
bool ParseShortcutMessage(std::string_view msg, TKvmShortcutKeys& keys);
