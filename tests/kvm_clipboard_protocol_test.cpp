#include "kvm_clipboard_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string U32(uint32_t v) {
  std::string s;
  for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

// A 'cQ' message laid out by hand, independent of the parser.
std::string Request(uint32_t epoch, uint32_t serial, uint8_t op, uint32_t known,
                    const std::string& text = {}) {
  return std::string("cQ") + U32(epoch) + U32(serial) + static_cast<char>(op) + U32(known) + text;
}

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// ---- IsValidUtf8Text

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(ClipboardUtf8, AcceptsShortestFormsAndRejectsEverythingElse) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "Hello, world\r\n\t~", true},
      {"U+0001", Bytes({0x01}), true},
      {"U+007F", Bytes({0x7F}), true},
      {"U+0080", Bytes({0xC2, 0x80}), true},
      {"U+07FF", Bytes({0xDF, 0xBF}), true},
      {"U+0800", Bytes({0xE0, 0xA0, 0x80}), true},
      {"euro", Bytes({0xE2, 0x82, 0xAC}), true},
      {"U+D7FF", Bytes({0xED, 0x9F, 0xBF}), true},
      {"U+E000", Bytes({0xEE, 0x80, 0x80}), true},
      {"U+FFFF", Bytes({0xEF, 0xBF, 0xBF}), true},
      {"U+10000", Bytes({0xF0, 0x90, 0x80, 0x80}), true},
      {"emoji", Bytes({0xF0, 0x9F, 0x98, 0x80}), true},
      {"U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"mixed", "a" + Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}) + "z", true},

      {"NUL alone", Bytes({0x00}), false},
      {"NUL inside", std::string("ab\0cd", 5), false},
      {"overlong NUL C0 80", Bytes({0xC0, 0x80}), false},
      {"overlong C1 BF", Bytes({0xC1, 0xBF}), false},
      {"overlong E0 80 80", Bytes({0xE0, 0x80, 0x80}), false},
      {"overlong E0 9F BF", Bytes({0xE0, 0x9F, 0xBF}), false},
      {"overlong F0 8F BF BF", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {"surrogate D800", Bytes({0xED, 0xA0, 0x80}), false},
      {"surrogate DFFF", Bytes({0xED, 0xBF, 0xBF}), false},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {"lead F5", Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {"lead FF", Bytes({0xFF}), false},
      {"lone continuation", Bytes({0x80}), false},
      {"continuation after ascii", "a" + Bytes({0xBF}), false},
      {"truncated 3-byte at end", "x" + Bytes({0xE2, 0x82}), false},
      {"truncated 2-byte at end", Bytes({0xC3}), false},
      {"truncated 4-byte at end", Bytes({0xF0, 0x9F, 0x98}), false},
      {"ascii where continuation due", Bytes({0xE2, 0x41, 0xAC}), false},
      {"lead where continuation due", Bytes({0xC3, 0xC3, 0xA9}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8Text(c.bytes), c.valid) << c.name;
  }
}

TEST(ClipboardUtf8, LengthLimitCountsBytes) {
  EXPECT_TRUE(IsValidUtf8Text(std::string(KvmClipMaxText, 'a')));
  EXPECT_FALSE(IsValidUtf8Text(std::string(KvmClipMaxText + 1, 'a')));
  // A multi-byte character that ends exactly at the limit, and one that crosses it.
  std::string euros;
  while (euros.size() + 3 <= KvmClipMaxText) euros += Bytes({0xE2, 0x82, 0xAC});
  const std::string fill(KvmClipMaxText - euros.size(), 'a');
  EXPECT_TRUE(IsValidUtf8Text(euros + fill));
  EXPECT_FALSE(IsValidUtf8Text(euros + fill + Bytes({0xC3, 0xA9})));
}

// ---- NormalizeClipText

TEST(ClipboardNormalize, TurnsEveryCrLfAndLoneCrIntoLf) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\r\r\n", "\n\n"},
      {"\n\r", "\n\n"},
      {"\r", "\n"},
      {"x\r\n\r\ny", "x\n\ny"},
      {"no line end", "no line end"},
      {"caf" + Bytes({0xC3, 0xA9}) + "\r\n", "caf" + Bytes({0xC3, 0xA9}) + "\n"},
  };
  for (const auto& c : cases) {
    std::string dest = "stale";
    EXPECT_TRUE(NormalizeClipText(c.in, dest)) << c.in;
    EXPECT_EQ(dest, c.out);
  }
}

TEST(ClipboardNormalize, InvalidSourceLeavesDestEmpty) {
  std::string dest = "stale";
  EXPECT_FALSE(NormalizeClipText("a\r\n" + Bytes({0xED, 0xA0, 0x80}), dest));
  EXPECT_TRUE(dest.empty());
  dest = "stale";
  EXPECT_FALSE(NormalizeClipText(std::string(KvmClipMaxText + 1, '\r'), dest));
  EXPECT_TRUE(dest.empty());
}

// ---- ParseClipRequest

TEST(ClipboardRequest, ReadsEveryFieldAtItsOffset) {
  TKvmClipRequest r;
  ASSERT_TRUE(ParseClipRequest(Request(0x04030201, 0x0A090807, 3, 0xFFFFFFFE, "hi\r\n"), r));
  EXPECT_EQ(r.Epoch, 0x04030201u);
  EXPECT_EQ(r.Serial, 0x0A090807u);
  EXPECT_EQ(r.Op, 3);
  EXPECT_EQ(r.KnownSerial, 0xFFFFFFFEu);
  EXPECT_EQ(r.Text, "hi\r\n");  // line ends are the back-end's business
}

TEST(ClipboardRequest, ValidityTable) {
  const std::string maxText(KvmClipMaxText, 'x');
  const struct {
    const char* name;
    std::string msg;
    bool valid;
  } cases[] = {
      {"read, no text", Request(1, 1, ClipOpGet, 0), true},
      {"set empty clipboard", Request(1, 1, ClipOpSet, 0), true},
      {"set and read", Request(7, 9, ClipOpSet | ClipOpGet, 5, "abc"), true},
      {"known serial any value", Request(1, 2, ClipOpGet, 0xFFFFFFFF), true},
      {"largest request", Request(1, 1, ClipOpSet, 0, maxText), true},
      {"one byte over the largest", Request(1, 1, ClipOpSet, 0, maxText + "x"), false},
      {"read with text", Request(1, 1, ClipOpGet, 0, "a"), false},
      {"op 0", Request(1, 1, 0, 0), false},
      {"op 4", Request(1, 1, 4, 0), false},
      {"op 255", Request(1, 1, 255, 0), false},
      {"epoch 0", Request(0, 1, ClipOpGet, 0), false},
      {"serial 0", Request(1, 0, ClipOpGet, 0), false},
      {"a reply sent back", "cR" + Request(1, 1, ClipOpGet, 0).substr(2), false},
      {"wrong first byte", "CQ" + Request(1, 1, ClipOpGet, 0).substr(2), false},
      {"14 bytes", Request(1, 1, ClipOpGet, 0).substr(0, 14), false},
      {"empty", "", false},
      {"set invalid utf-8", Request(1, 1, ClipOpSet, 0, Bytes({0xC0, 0x80})), false},
      {"set with NUL", Request(1, 1, ClipOpSet | ClipOpGet, 0, std::string("a\0", 2)), false},
  };
  for (const auto& c : cases) {
    TKvmClipRequest r;
    EXPECT_EQ(ParseClipRequest(c.msg, r), c.valid) << c.name;
  }
}

TEST(ClipboardRequest, ResetsTheRecordBeforeParsing) {
  TKvmClipRequest r;
  ASSERT_TRUE(ParseClipRequest(Request(5, 6, ClipOpSet, 7, "old"), r));
  ASSERT_TRUE(ParseClipRequest(Request(8, 9, ClipOpGet, 0), r));
  EXPECT_EQ(r.Op, ClipOpGet);
  EXPECT_TRUE(r.Text.empty());
  EXPECT_EQ(r.KnownSerial, 0u);
}

// ---- BuildClipReply

TEST(ClipboardReply, LaysOutTheMessage) {
  TKvmClipReply reply;
  reply.Epoch = 0x11223344;
  reply.Serial = 0x55667788;
  reply.SetStatus = ClipOk;
  reply.GetStatus = ClipOk;
  reply.HasText = true;
  reply.Text = "caf" + Bytes({0xC3, 0xA9});
  EXPECT_EQ(BuildClipReply(reply),
            "cR" + Bytes({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 1, 1, 1}) + reply.Text);
}

TEST(ClipboardReply, WithoutTextIsThirteenBytes) {
  TKvmClipReply reply;
  reply.Epoch = 3;
  reply.Serial = 4;
  reply.SetStatus = ClipBusy;
  EXPECT_EQ(BuildClipReply(reply), "cR" + U32(3) + U32(4) + Bytes({2, 0, 0}));
}

TEST(ClipboardReply, SendsTheLowByteOfEachStatus) {
  TKvmClipReply reply;
  reply.Epoch = 1;
  reply.Serial = 1;
  reply.SetStatus = static_cast<TKvmClipStatus>(0x1234);
  reply.GetStatus = static_cast<TKvmClipStatus>(-1);
  const std::string data = BuildClipReply(reply);
  ASSERT_EQ(data.size(), KvmClipReplyHeader);
  EXPECT_EQ(static_cast<uint8_t>(data[10]), 0x34);
  EXPECT_EQ(static_cast<uint8_t>(data[11]), 0xFF);
}

TEST(ClipboardReply, RefusesInconsistentReplies) {
  const auto base = [] {
    TKvmClipReply r;
    r.Epoch = 1;
    r.Serial = 1;
    r.GetStatus = ClipOk;
    r.HasText = true;
    r.Text = "text";
    return r;
  };
  ASSERT_FALSE(BuildClipReply(base()).empty());
  const struct {
    const char* name;
    void (*change)(TKvmClipReply&);
  } cases[] = {
      {"serial 0", [](TKvmClipReply& r) { r.Serial = 0; }},
      {"epoch 0", [](TKvmClipReply& r) { r.Epoch = 0; }},
      {"text with status unchanged", [](TKvmClipReply& r) { r.GetStatus = ClipUnchanged; }},
      {"text invalid utf-8", [](TKvmClipReply& r) { r.Text = "\xED\xA0\x80"; }},
      {"text too long", [](TKvmClipReply& r) { r.Text.assign(KvmClipMaxText + 1, 'a'); }},
      {"status ok without text",
       [](TKvmClipReply& r) {
         r.HasText = false;
         r.Text.clear();
       }},
      {"no HasText but a text",
       [](TKvmClipReply& r) {
         r.HasText = false;
         r.GetStatus = ClipNone;
       }},
  };
  for (const auto& c : cases) {
    TKvmClipReply r = base();
    c.change(r);
    EXPECT_TRUE(BuildClipReply(r).empty()) << c.name;
  }
}

TEST(ClipboardReply, LargestTextFits) {
  TKvmClipReply reply;
  reply.Epoch = 1;
  reply.Serial = 1;
  reply.GetStatus = ClipOk;
  reply.HasText = true;
  reply.Text.assign(KvmClipMaxText, 'z');
  EXPECT_EQ(BuildClipReply(reply).size(), KvmClipReplyHeader + KvmClipMaxText);
}

}  // namespace
