#include "kvm_text_input.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// An 'X' message laid out by hand; `declared` < 0 writes the true text length.
std::string XMessage(uint32_t serial, const std::string& text, int version = 1,
                     int declared = -1) {
  const uint32_t length = declared < 0 ? static_cast<uint32_t>(text.size()) : declared;
  std::string m = "X";
  m.push_back(static_cast<char>(version));
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<char>(serial >> shift));
  m.push_back(static_cast<char>(length & 0xFF));
  m.push_back(static_cast<char>(length >> 8));
  return m + text;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// ---- DecodeUtf8CodePoints

struct DecodeCase {
  const char* name;
  std::string text;
  TKvmCodePoints expected;  // empty = rejected
};

TEST(TextInputDecode, AcceptsPrintableShortestFormsOnly) {
  const DecodeCase cases[] = {
      {"space and tilde", " ~", {0x20, 0x7E}},
      {"U+00A0", Bytes({0xC2, 0xA0}), {0xA0}},
      {"U+07FF", Bytes({0xDF, 0xBF}), {0x7FF}},
      {"U+0800", Bytes({0xE0, 0xA0, 0x80}), {0x800}},
      {"U+D7FF", Bytes({0xED, 0x9F, 0xBF}), {0xD7FF}},
      {"U+E000", Bytes({0xEE, 0x80, 0x80}), {0xE000}},
      {"U+FFFF", Bytes({0xEF, 0xBF, 0xBF}), {0xFFFF}},
      {"U+10000", Bytes({0xF0, 0x90, 0x80, 0x80}), {0x10000}},
      {"U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0x10FFFF}},
      {"e + combining acute", Bytes({'e', 0xCC, 0x81}), {'e', 0x301}},

      {"tab", "a\tb", {}},
      {"line feed", "a\n", {}},
      {"carriage return", "\r", {}},
      {"NUL", std::string(1, '\0'), {}},
      {"DEL", Bytes({0x7F}), {}},
      {"C1 control U+0080", Bytes({0xC2, 0x80}), {}},
      {"C1 control U+009F", Bytes({0xC2, 0x9F}), {}},
      {"overlong C0 AF", Bytes({0xC0, 0xAF}), {}},
      {"overlong C1 BF", Bytes({0xC1, 0xBF}), {}},
      {"overlong E0 9F BF", Bytes({0xE0, 0x9F, 0xBF}), {}},
      {"overlong F0 8F BF BF", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), {}},
      {"surrogate D800", Bytes({0xED, 0xA0, 0x80}), {}},
      {"surrogate DFFF", Bytes({0xED, 0xBF, 0xBF}), {}},
      {"U+110000", Bytes({0xF4, 0x90, 0x80, 0x80}), {}},
      {"lead F5", Bytes({0xF5, 0x80, 0x80, 0x80}), {}},
      {"lead FF", Bytes({0xFF}), {}},
      {"stray continuation", Bytes({'a', 0x80}), {}},
      {"missing continuation", Bytes({0xC3, 'a'}), {}},
      {"bad third byte", Bytes({0xE2, 0x82, 0x41}), {}},
      {"cut short 2", Bytes({'a', 0xC3}), {}},
      {"cut short 4", Bytes({0xF0, 0x9F, 0x98}), {}},
  };
  for (const DecodeCase& c : cases) {
    TKvmCodePoints out{0xDEAD};  // replaced, never appended to
    const bool ok = DecodeUtf8CodePoints(c.text, 0, c.text.size(), out);
    EXPECT_EQ(ok, !c.expected.empty()) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(TextInputDecode, OneBadByteRejectsTheWholeText) {
  TKvmCodePoints out;
  EXPECT_FALSE(DecodeUtf8CodePoints(Repeat("a", 200) + "\n", 0, 201, out));
  EXPECT_TRUE(out.empty());
}

TEST(TextInputDecode, LimitsOfBytesAndCodePoints) {
  const std::string four = Bytes({0xF0, 0x9F, 0x98, 0x80});
  TKvmCodePoints out;
  // 256 four-byte characters: 1024 bytes, the most of both.
  const std::string most = Repeat(four, 256);
  ASSERT_TRUE(DecodeUtf8CodePoints(most, 0, most.size(), out));
  EXPECT_EQ(out.size(), 256u);
  EXPECT_EQ(out.back(), 0x1F600u);
  // 257 code points in fewer than 1024 bytes.
  const std::string tooMany = Repeat("a", 257);
  EXPECT_FALSE(DecodeUtf8CodePoints(tooMany, 0, tooMany.size(), out));
  EXPECT_TRUE(out.empty());
  // 1025 bytes.
  const std::string tooLong = Repeat(Bytes({0xC3, 0xA9}), 512) + "a";
  EXPECT_FALSE(DecodeUtf8CodePoints(tooLong, 0, tooLong.size(), out));
  EXPECT_FALSE(DecodeUtf8CodePoints("", 0, 0, out));
}

TEST(TextInputDecode, RangeMustLieWithinTheData) {
  const std::string data = "xxabc";
  TKvmCodePoints out;
  ASSERT_TRUE(DecodeUtf8CodePoints(data, 2, 3, out));
  EXPECT_EQ(out, (TKvmCodePoints{'a', 'b', 'c'}));
  EXPECT_FALSE(DecodeUtf8CodePoints(data, 2, 4, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(DecodeUtf8CodePoints(data, 6, 1, out));
  EXPECT_FALSE(DecodeUtf8CodePoints(data, SIZE_MAX, 2, out));  // offset + count wraps
  // A sequence that runs past `count` is cut short even when the data goes on.
  const std::string euro = "a" + Bytes({0xE2, 0x82, 0xAC});
  EXPECT_FALSE(DecodeUtf8CodePoints(euro, 0, 3, out));
}

// ---- ParseTextInputMessage

struct ParseCase {
  const char* name;
  std::string message;
  bool valid;
  uint32_t serial;  // expected serial given back
};

TEST(TextInputParse, TestsInOrderAndGivesTheSerialBackOnceTheHeaderIsKnown) {
  const std::string maxText = Repeat(Bytes({0xF0, 0x9F, 0x98, 0x80}), 256);
  const ParseCase cases[] = {
      {"one character", XMessage(7, "a"), true, 7},
      {"1032 bytes", XMessage(8, maxText), true, 8},
      {"serial 0xFFFFFFFF", XMessage(0xFFFFFFFF, "hi"), true, 0xFFFFFFFF},

      {"empty", "", false, 0},
      {"one byte", "X", false, 0},
      {"wrong tag", "Y" + XMessage(5, "a").substr(1), false, 0},
      {"8 bytes, no text", XMessage(5, ""), false, 0},
      {"1033 bytes", XMessage(5, maxText + "a"), false, 0},
      {"version 0", XMessage(5, "a", 0), false, 0},
      {"version 2", XMessage(5, "a", 2), false, 0},
      {"serial 0", XMessage(0, "a"), false, 0},
      // Past the first three tests the serial is given back though the message is invalid.
      {"length field short", XMessage(5, "ab", 1, 1), false, 5},
      {"length field long", XMessage(5, "ab", 1, 3), false, 5},
      {"length field 1024 on 1 byte", XMessage(5, "a", 1, 1024), false, 5},
      {"tab in text", XMessage(6, "a\tb"), false, 6},
      {"line feed in text", XMessage(6, "a\n"), false, 6},
      {"257 code points", XMessage(9, Repeat("a", 257)), false, 9},
      {"bad UTF-8", XMessage(6, Bytes({0xC0, 0x80})), false, 6},
  };
  for (const ParseCase& c : cases) {
    uint32_t serial = 12345;
    TKvmCodePoints cps{1, 2};
    const bool ok = ParseTextInputMessage(c.message, serial, cps);
    EXPECT_EQ(ok, c.valid) << c.name;
    EXPECT_EQ(serial, c.serial) << c.name;
    if (!ok) {
      EXPECT_TRUE(cps.empty()) << c.name;
    }
  }
}

TEST(TextInputParse, DecodesTheText) {
  uint32_t serial = 0;
  TKvmCodePoints cps;
  ASSERT_TRUE(ParseTextInputMessage(XMessage(3, "a" + Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})),
                                    serial, cps));
  EXPECT_EQ(serial, 3u);
  EXPECT_EQ(cps, (TKvmCodePoints{'a', 0xE9, 0x20AC}));
}

TEST(TextInputParse, ReadsNothingPastTheMessage) {
  // The parser sees only the view it is given, whatever lies after it in memory.
  const std::string backing = XMessage(4, "ab") + "c";
  uint32_t serial = 0;
  TKvmCodePoints cps;
  EXPECT_TRUE(ParseTextInputMessage(std::string_view(backing).substr(0, 10), serial, cps));
  EXPECT_FALSE(ParseTextInputMessage(std::string_view(backing).substr(0, 9), serial, cps));
  EXPECT_EQ(serial, 4u);
}

}  // namespace
