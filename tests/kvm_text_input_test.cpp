#include "kvm_text_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "kvm_server_harness.h"
#include "kvm_test_messages.h"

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
  const std::string euro = std::string("a") + Bytes({0xE2, 0x82, 0xAC});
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
      {"wrong tag", std::string("Y") + XMessage(5, "a").substr(1), false, 0},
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
  ASSERT_TRUE(ParseTextInputMessage(XMessage(3, std::string("a") + Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})),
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

// ---- Typing through the server

// Forwards to the simulated input and lets a test act after each injected record.
class TInputTap final : public IKvmInputApi {
 public:
  explicit TInputTap(IKvmInputApi& inner) : inner_(inner) {}
  uint32_t SendInput(std::span<const TKvmInputRecord> records) override {
    if (BeforeSend && !BeforeSend(records[0])) return 0;
    const uint32_t n = inner_.SendInput(records);
    if (AfterSend) AfterSend(records[0]);
    return n;
  }
  bool MapVirtualKey(uint16_t vk, uint16_t& scan) override {
    return inner_.MapVirtualKey(vk, scan);
  }
  bool LockWorkStation() override { return inner_.LockWorkStation(); }
  TKvmSasCall SendSecureAttention(bool asUser) override {
    return inner_.SendSecureAttention(asUser);
  }
  // False refuses the record (the system inserts nothing).
  std::function<bool(const TKvmInputRecord&)> BeforeSend;
  std::function<void(const TKvmInputRecord&)> AfterSend;

 private:
  IKvmInputApi& inner_;
};

bool IsUnicodeDown(const TKvmInputRecord& r) {
  return (r.Flags & KvmKeyUnicode) && !(r.Flags & KvmKeyUp);
}

struct TReply {
  uint32_t Serial = 0;
  int Status = -1;
  int Count = -1;
};

class TextTypingTest : public ::testing::Test {
 protected:
  TextTypingTest() {
    TKvmPlatform p = KvmPlatform();
    p.Input = &tap;
    tapScope = std::make_unique<TKvmPlatformScope>(p);
    h.CaptureWorks();
    owner = h.ReadyClient(true);
    other = h.ReadyClient(true);
    h.Frame(owner, "G");
    EXPECT_EQ(h.server->ControlOwner, owner);
    h.input.ClearLog();
    h.TakeLines();
  }
  ~TextTypingTest() override { tapScope.reset(); }

  // Sends a frame and returns the 'I' reply it was answered with (Status -1: none).
  TReply Send(int64_t id, const std::string& message) {
    const size_t before = h.transport.Payloads(id).size();
    h.Frame(id, message);
    const auto payloads = h.transport.Payloads(id);
    TReply r;
    if (payloads.size() == before) return r;
    const std::string& p = payloads.back();
    EXPECT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0], 'I');
    if (p.size() != 8 || p[0] != 'I') return r;
    r.Serial = ReadU32LE(p, 1);
    r.Status = static_cast<uint8_t>(p[5]);
    r.Count = ReadU16LE(p, 6);
    return r;
  }
  TReply Type(uint32_t serial, const std::string& text, int64_t id = 0) {
    return Send(id ? id : owner, XMessage(serial, text));
  }
  // The UTF-16 units typed since the log was last cleared.
  std::u16string Typed() {
    std::u16string out;
    for (const TKvmInputRecord& r : h.input.Log()) {
      if (IsUnicodeDown(r)) out.push_back(static_cast<char16_t>(r.Scan));
    }
    return out;
  }
  std::string LastPayload(int64_t id) {
    const auto payloads = h.transport.Payloads(id);
    return payloads.empty() ? "" : payloads.back();
  }

  TKvmServerHarness h;
  TInputTap tap{h.input};
  std::unique_ptr<TKvmPlatformScope> tapScope;
  int64_t owner = 0, other = 0;
};

void ExpectReply(const TReply& r, uint32_t serial, int status, int count) {
  EXPECT_EQ(r.Serial, serial);
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Count, count);
}

TEST_F(TextTypingTest, SerialsFollowEachOtherAndResendsReplayTheStoredReply) {
  ExpectReply(Type(2, "ab"), 2, TextSerialConflict, 0);  // a new viewer starts at 1
  ExpectReply(Type(1, "ab"), 1, TextTyped, 2);
  const std::string first = LastPayload(owner);
  EXPECT_EQ(Typed(), u"ab");
  // Sent again: the same reply, byte for byte, and nothing typed again.
  ExpectReply(Type(1, "ab"), 1, TextTyped, 2);
  EXPECT_EQ(LastPayload(owner), first);
  // The same serial with other bytes is a conflict and leaves the record alone.
  ExpectReply(Type(1, "zz"), 1, TextSerialConflict, 0);
  ExpectReply(Type(1, "ab"), 1, TextTyped, 2);
  ExpectReply(Type(3, "cd"), 3, TextSerialConflict, 0);
  ExpectReply(Type(2, "cd"), 2, TextTyped, 2);
  EXPECT_EQ(Typed(), u"abcd");
  // Each viewer has its own sequence.
  ExpectReply(Type(1, "x", other), 1, TextNotExecuted, 0);
  // 4294967295 is followed by 1.
  {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Clients[h.server->FindClient(owner)].LastTextSerial = 0xFFFFFFFE;
  }
  ExpectReply(Type(0xFFFFFFFF, "e"), 0xFFFFFFFF, TextTyped, 1);
  ExpectReply(Type(1, "f"), 1, TextTyped, 1);
  EXPECT_EQ(Typed(), u"abcdef");
}

TEST_F(TextTypingTest, AnAttemptNotExecutedIsRecordedAndNeverTypedLater) {
  h.Frame(owner, "L");
  ExpectReply(Type(1, "hi"), 1, TextNotExecuted, 0);
  h.Frame(owner, "G");
  ASSERT_EQ(h.server->ControlOwner, owner);
  ExpectReply(Type(1, "hi"), 1, TextNotExecuted, 0);
  EXPECT_EQ(Typed(), u"");
  ExpectReply(Type(2, "hi"), 2, TextTyped, 2);
  EXPECT_EQ(Typed(), u"hi");
  // Capture not ok, input not allowed.
  h.server->SetCaptureState(false);
  ExpectReply(Type(3, "x"), 3, TextNotExecuted, 0);
  h.server->SetCaptureState(true);
  h.Frame(owner, "G");
  h.desk.SetWorkstationLocked(true);
  h.Advance(200);
  ExpectReply(Type(4, "x"), 4, TextNotExecuted, 0);
  EXPECT_EQ(Typed(), u"hi");
  // A client no longer in the table: status 1, nothing recorded anywhere.
  TKvmBytes reply;
  h.server->TypeUnicodeText(1, XMessage(1, "x"), reply, {'x'}, 999);
  EXPECT_EQ(reply, BuildTextInputReply(1, TextNotExecuted, 0));
}

TEST_F(TextTypingTest, InvalidMessagesTakePartInTheSequence) {
  const std::string withTab = XMessage(1, "a\tb");
  ExpectReply(Send(owner, withTab), 1, TextNothingTyped, 0);
  ExpectReply(Send(owner, withTab), 1, TextNothingTyped, 0);  // replayed
  ExpectReply(Type(1, "ab"), 1, TextSerialConflict, 0);       // the serial is taken
  ExpectReply(Send(owner, XMessage(2, Repeat("a", 257))), 2, TextNothingTyped, 0);
  ExpectReply(Send(owner, XMessage(3, "abc", 1, 2)), 3, TextNothingTyped, 0);
  ExpectReply(Send(owner, XMessage(5, "a\n")), 5, TextSerialConflict, 0);
  ExpectReply(Type(4, Repeat("a", 256)), 4, TextTyped, 256);
  const std::string four = Bytes({0xF0, 0x9F, 0x98, 0x80});
  ExpectReply(Type(5, Repeat(four, 256)), 5, TextTyped, 256);  // 1024 bytes
  EXPECT_EQ(Typed().size(), 256u + 512u);  // surrogate pairs
  // Serial 0: no reply at all.
  EXPECT_EQ(Send(owner, XMessage(0, "a")).Status, -1);
  EXPECT_EQ(Send(owner, XMessage(0, "a\t")).Status, -1);
}

TEST_F(TextTypingTest, TextQuota) {
  const std::string text = Repeat("q", 256);
  ExpectReply(Type(1, text), 1, TextTyped, 256);
  ExpectReply(Type(2, text), 2, TextTyped, 256);
  ExpectReply(Type(3, text), 3, TextNotExecuted, 0);
  h.Advance(1000);  // 128 more
  ExpectReply(Type(4, Repeat("q", 128)), 4, TextTyped, 128);
}

TEST_F(TextTypingTest, HeldModifiersAreLiftedAroundTheTextAndStillHeld) {
  h.Frame(owner, KeyMsg(true, 0xA0));  // left Shift
  h.Frame(owner, KeyMsg(true, 0x11));  // Ctrl
  h.input.ClearLog();
  ExpectReply(Type(1, "a"), 1, TextTyped, 1);
  const auto log = h.input.Log();
  ASSERT_EQ(log.size(), 6u);
  // In table order: Ctrl (index 1) before left Shift (index 5), up then down again.
  EXPECT_EQ(log[0].Vk, 0x11);
  EXPECT_TRUE(log[0].Flags & KvmKeyUp);
  EXPECT_EQ(log[1].Vk, 0xA0);
  EXPECT_TRUE(log[1].Flags & KvmKeyUp);
  EXPECT_TRUE(IsUnicodeDown(log[2]));
  EXPECT_EQ(log[2].Scan, u'a');
  EXPECT_EQ(log[4].Vk, 0x11);
  EXPECT_FALSE(log[4].Flags & KvmKeyUp);
  EXPECT_EQ(log[5].Vk, 0xA0);
  EXPECT_FALSE(log[5].Flags & KvmKeyUp);
  EXPECT_TRUE(h.Client(owner).KeyDown[0xA0]);
  EXPECT_TRUE(h.input.KeyDown(0xA0));
}

TEST_F(TextTypingTest, InterruptionsStopAtTheFailingCodePoint) {
  h.Frame(owner, KeyMsg(true, 0xA0));
  int unicodes = 0;
  // Input stops being allowed after the third code point: the lifted Shift cannot be pressed
  // again, so the viewer no longer holds it, and nothing is pending.
  tap.AfterSend = [&](const TKvmInputRecord& r) {
    if (IsUnicodeDown(r) && ++unicodes == 3) h.desk.FailAlways("OpenInputDesktop", true);
  };
  ExpectReply(Type(1, "0123456789"), 1, TextInterrupted, 3);
  EXPECT_EQ(Typed(), u"012");
  EXPECT_FALSE(h.Client(owner).KeyDown[0xA0]);
  EXPECT_FALSE(h.server->PendingKeyUp[0xA0]);
  EXPECT_EQ(h.TakeLines(), std::vector<std::string>{"[input] Commit interrupted (content not logged)"});
  EXPECT_TRUE(h.transport.Texts(owner).empty() ||
              h.transport.Texts(owner).back() != "ERR INPUT");
  h.desk.FailAlways("OpenInputDesktop", false);
}

TEST_F(TextTypingTest, TimeLimitAndRefusedInjections) {
  // 200 ms per code point: the fourth is due at 600 ms, past the limit.
  tap.AfterSend = [&](const TKvmInputRecord& r) {
    if (IsUnicodeDown(r)) h.Advance(200);
  };
  ExpectReply(Type(1, "abcdef"), 1, TextInterrupted, 3);
  tap.AfterSend = nullptr;
  // Exactly 500 ms is still within the limit.
  tap.AfterSend = [&](const TKvmInputRecord& r) {
    if (IsUnicodeDown(r)) h.Advance(250);
  };
  h.input.ClearLog();
  ExpectReply(Type(2, "abc"), 2, TextTyped, 3);
  tap.AfterSend = nullptr;
  // The system refuses the first code point: nothing typed.
  h.desk.FailNext("SendInput");
  ExpectReply(Type(3, "xyz"), 3, TextNothingTyped, 0);
  // The system refuses the fifth code point.
  int unicodes = 0;
  tap.BeforeSend = [&](const TKvmInputRecord& r) { return !IsUnicodeDown(r) || ++unicodes != 5; };
  ExpectReply(Type(4, "123456"), 4, TextInterrupted, 4);
  EXPECT_EQ(h.TakeLines().size(), 3u);
}

TEST_F(TextTypingTest, AModifierThatCannotBePressedAgainBecomesPending) {
  h.Frame(owner, KeyMsg(true, 0x12));  // Alt
  tap.BeforeSend = [&](const TKvmInputRecord& r) {
    return !(r.Vk == 0x12 && !(r.Flags & KvmKeyUp));
  };
  ExpectReply(Type(1, "ok"), 1, TextInterrupted, 2);
  EXPECT_FALSE(h.Client(owner).KeyDown[0x12]);
  EXPECT_TRUE(h.server->PendingKeyUp[0x12]);
  EXPECT_EQ(Typed(), u"ok");
}

}  // namespace
