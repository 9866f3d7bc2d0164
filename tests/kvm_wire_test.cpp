#include "kvm_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bytes from a list of values, so fixtures read as the tables do.
TKvmBytes B(std::initializer_list<int> bytes) {
  TKvmBytes s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TKvmCursorShape Shape(uint16_t w, uint16_t h) {
  TKvmCursorShape s;
  s.Hash = 0xA1B2C3D4;
  s.Width = w;
  s.Height = h;
  s.HotX = static_cast<uint16_t>(w - 1);
  s.HotY = static_cast<uint16_t>(h - 1);
  s.Pixels.assign(static_cast<size_t>(w) * h * 4, '\x7F');
  return s;
}

}  // namespace

TEST(WireLittleEndian, ReadsAndWritesInPlaceWithinTheString) {
  const TKvmBytes data = B({0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(ReadU16LE(data, 0), 0x0201);
  EXPECT_EQ(ReadU16LE(data, 3), 0x0504);
  EXPECT_EQ(ReadU32LE(data, 1), 0x05040302u);
  // Missing bytes read as 0, whatever the offset.
  EXPECT_EQ(ReadU16LE(data, 4), 0);
  EXPECT_EQ(ReadU32LE(data, 2), 0u);
  EXPECT_EQ(ReadU32LE(data, SIZE_MAX - 1), 0u);

  TKvmBytes out(6, '\0');
  WriteU32LE(out, 1, 0xDEADBEEF);
  WriteU16LE(out, 0, 0xCAFE);
  EXPECT_EQ(out, B({0xFE, 0xCA, 0xBE, 0xAD, 0xDE, 0x00}));
  WriteU32LE(out, 3, 0x11111111);  // would run past the end: nothing written
  WriteU16LE(out, 5, 0x2222);
  EXPECT_EQ(out, B({0xFE, 0xCA, 0xBE, 0xAD, 0xDE, 0x00}));
}

TEST(WireBuilders, FixedLayoutsByteForByte) {
  EXPECT_EQ(BuildSizeMessage(1920, 1080), B({'S', 0x80, 0x07, 0x38, 0x04}));
  EXPECT_EQ(BuildCursorMessage(0x1234, 0xFFFF, 1), B({'C', 1, 0x34, 0x12, 0xFF, 0xFF}));
  EXPECT_EQ(BuildBatchEndMessage(0x01020304), B({'B', 4, 3, 2, 1}));
  EXPECT_EQ(BuildTilePacket(512, 256, 88, 44, "\xFF\xD8jpeg"),
            B({'T', 0, 2, 0, 1, 88, 0, 44, 0, 0xFF, 0xD8, 'j', 'p', 'e', 'g'}));
  EXPECT_EQ(BuildTilePacket(0, 0, 1, 1, ""), B({'T', 0, 0, 0, 0, 1, 0, 1, 0}));
  // Payload bytes, zeros included, are carried unchanged.
  const std::string payload("\0\1\0", 3);
  EXPECT_EQ(BuildTilePacket(1, 2, 3, 4, payload).substr(9), payload);
}

TEST(WireBuilders, CursorShapeHeaderAndPixels) {
  TKvmCursorShape s = Shape(2, 1);
  s.HotX = 1;
  s.HotY = 0;
  s.Pixels = B({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(BuildCursorShapeMessage(s), B({'H', 0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 1, 0, 1, 0, 0, 0,
                                           1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(BuildCursorShapeMessage(Shape(256, 256)).size(), 262157u);
  EXPECT_EQ(BuildCursorShapeMessage(Shape(1, 1)).size(), 17u);
}

TEST(WireBuilders, InvalidCursorShapeGivesNothing) {
  struct {
    const char* name;
    void (*spoil)(TKvmCursorShape&);
  } cases[] = {
      {"hash 0", [](TKvmCursorShape& s) { s.Hash = 0; }},
      {"width 257", [](TKvmCursorShape& s) { s = Shape(257, 1); }},
      {"height 257", [](TKvmCursorShape& s) { s = Shape(1, 257); }},
      {"width 0", [](TKvmCursorShape& s) { s.Width = 0; s.HotX = 0; s.Pixels.clear(); }},
      {"hot x = width", [](TKvmCursorShape& s) { s.HotX = s.Width; }},
      {"hot y = height", [](TKvmCursorShape& s) { s.HotY = s.Height; }},
      {"one pixel byte short", [](TKvmCursorShape& s) { s.Pixels.pop_back(); }},
      {"one pixel byte over", [](TKvmCursorShape& s) { s.Pixels.push_back(0); }},
      {"cleared", [](TKvmCursorShape& s) { ClearCursorShape(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmCursorShape s = Shape(4, 3);
    c.spoil(s);
    EXPECT_FALSE(CursorShapeValid(s));
    EXPECT_TRUE(BuildCursorShapeMessage(s).empty());
  }
}

TEST(WireCursorShape, ClearResetsEveryField) {
  TKvmCursorShape s = Shape(3, 3);
  ClearCursorShape(s);
  EXPECT_EQ(s.Hash, 0u);
  EXPECT_EQ(s.Width + s.Height + s.HotX + s.HotY, 0);
  EXPECT_TRUE(s.Pixels.empty());
}

TEST(WireParsers, AckAndNack) {
  struct {
    TKvmBytes msg;
    bool ack, nack;
    uint32_t serial;
  } cases[] = {
      {B({'A', 1, 0, 0, 0}), true, false, 1},
      {B({'A', 0xFF, 0xFF, 0xFF, 0xFF}), true, false, 0xFFFFFFFF},
      {B({'N', 0x78, 0x56, 0x34, 0x12}), false, true, 0x12345678},
      {B({'A', 0, 0, 0, 0}), false, false, 0},  // serial 0 is never valid
      {B({'A', 1, 0, 0}), false, false, 0},     // 4 bytes
      {B({'A', 1, 0, 0, 0, 0}), false, false, 0},
      {B({'B', 1, 0, 0, 0}), false, false, 0},
      {TKvmBytes(), false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg));
    uint32_t serial = 77;
    EXPECT_EQ(ParseAckMessage(c.msg, serial), c.ack);
    EXPECT_EQ(serial, c.ack ? c.serial : 0u);
    serial = 77;
    EXPECT_EQ(ParseNackMessage(c.msg, serial), c.nack);
    EXPECT_EQ(serial, c.nack ? c.serial : 0u);
  }
}

TEST(WireParsers, Wheel) {
  struct {
    TKvmBytes msg;
    bool ok;
    int16_t delta;
  } cases[] = {
      {B({'W', 12, 0}), true, 12},          {B({'W', 0xF4, 0xFF}), true, -12},
      {B({'W', 0, 0}), true, 0},            {B({'W', 13, 0}), false, 13},
      {B({'W', 0xF3, 0xFF}), false, -13},   {B({'W', 0x00, 0x80}), false, -32768},
      {B({'W', 1}), false, 0},              {B({'W', 1, 0, 0}), false, 0},
      {B({'K', 1, 0}), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg));
    int16_t delta = 99;
    EXPECT_EQ(ParseWheelMessage(c.msg, delta), c.ok);
    EXPECT_EQ(delta, c.delta);
  }
}

TEST(WireParsers, Key) {
  struct {
    TKvmBytes msg;
    bool ok, written, down;
    uint16_t key;
  } cases[] = {
      {B({'K', 1, 0x41, 0}), true, true, true, 0x41},
      {B({'K', 0, 0xFF, 0}), true, true, false, 255},
      {B({'K', 2, 0x41, 0}), false, true, false, 0x41},  // byte 1 must be 0 or 1
      {B({'K', 1, 0, 0}), false, true, true, 0},
      {B({'K', 1, 0, 1}), false, true, true, 256},
      {B({'K', 1, 0x41}), false, false, false, 0},
      {B({'K', 1, 0x41, 0, 0}), false, false, false, 0},
      {B({'M', 1, 0x41, 0}), false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg));
    bool down = true;
    uint16_t key = 4242;
    EXPECT_EQ(ParseKeyMessage(c.msg, down, key), c.ok);
    EXPECT_EQ(down, c.written ? c.down : true);
    EXPECT_EQ(key, c.written ? c.key : 4242);
  }
}

TEST(WireParsers, Mouse) {
  struct {
    int kind, button;
    bool ok;
  } cases[] = {
      {0, 0, true},  {0, 3, true},  {1, 1, true},  {2, 3, true},  {1, 0, false},
      {2, 0, false}, {3, 1, false}, {0, 4, false}, {1, 4, false}, {255, 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " button " << c.button);
    uint8_t kind = 9, button = 9;
    uint16_t x = 1, y = 1;
    EXPECT_EQ(ParseMouseMessage(B({'M', c.kind, c.button, 0x34, 0x12, 0xFF, 0xFF}), kind, button,
                                x, y),
              c.ok);
    // Written whenever length and tag match, even when invalid.
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(button, c.button);
    EXPECT_EQ(x, 0x1234);
    EXPECT_EQ(y, 0xFFFF);
  }
  for (const TKvmBytes& bad : {B({'M', 0, 0, 0, 0, 0}), B({'M', 0, 0, 0, 0, 0, 0, 0}),
                               B({'K', 0, 0, 0, 0, 0, 0})}) {
    uint8_t kind = 9, button = 9;
    uint16_t x = 1, y = 1;
    EXPECT_FALSE(ParseMouseMessage(bad, kind, button, x, y));
    EXPECT_EQ(kind + button + x + y, 9 + 9 + 1 + 1) << "untouched on a wrong length or tag";
  }
}

TEST(WireParsers, Shortcut) {
  struct {
    TKvmBytes msg;
    TKvmShortcutKeys keys;  // empty = not valid
  } cases[] = {
      {B({'Y', 2, 0x11, 0x43}), {0x11, 0x43}},
      {B({'Y', 3, 0x11, 0x12, 0x2E}), {0x11, 0x12, 0x2E}},
      {B({'Y', 2, 0x11, 0x43, 0x44}), {}},  // 5 bytes, count 2
      {B({'Y', 3, 0x11, 0x43}), {}},        // 4 bytes, count 3
      {B({'Y', 3, 0x11, 0, 0x2E}), {}},     // a key byte 0
      {B({'Y', 2, 0, 0x43}), {}},
      {B({'Y', 1, 0x11, 0x43}), {}},
      {B({'Y', 4, 0x11, 0x43, 0x44}), {}},
      {B({'Y', 2, 0x11}), {}},
      {B({'Y', 3, 1, 2, 3, 4}), {}},
      {B({'X', 2, 0x11, 0x43}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg));
    TKvmShortcutKeys keys = {7, 7, 7};
    EXPECT_EQ(ParseShortcutMessage(c.msg, keys), !c.keys.empty());
    EXPECT_EQ(keys, c.keys);
  }
}
