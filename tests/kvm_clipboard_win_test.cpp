#include "kvm_clipboard_win.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kvm_platform.h"
#include "kvm_sim_clipboard.h"
#include "kvm_sim_desktop.h"

namespace {

// The bytes of UTF-16 units as a clipboard block holds them.
std::string Bytes16(std::u16string_view units) {
  std::string bytes(units.size() * 2, '\0');
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

std::string Terminated16(std::u16string_view units) { return Bytes16(units) + std::string(2, '\0'); }

std::u16string Repeat16(std::u16string_view piece, size_t times) {
  std::u16string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A simulated clipboard installed as the platform's, and a back-end on it. Every test ends
// with the clipboard closed, no block locked or leaked, and no misuse of the service.
class ClipboardTest : public ::testing::Test {
 protected:
  ClipboardTest() : scope_(Platform(clip_)) {}

  static TKvmPlatform Platform(TKvmSimClipboard& clip) {
    TKvmPlatform p;
    p.Clipboard = &clip;
    return p;
  }

  void TearDown() override {
    backend_.reset();
    EXPECT_EQ(clip_.Windows(), 0u) << "window not destroyed";
    EXPECT_EQ(clip_.CallerBlocks(), 0u) << "block leaked";
    EXPECT_EQ(clip_.Locks(), 0u) << "block left locked";
    EXPECT_EQ(clip_.Misuse(), 0u) << "clipboard service misused";
    EXPECT_FALSE(clip_.IsOpen() && !held_) << "clipboard left open";
  }

  TKvmWindowsClipboard& Backend() {
    if (!backend_) backend_ = std::make_unique<TKvmWindowsClipboard>();
    return *backend_;
  }

  TKvmSimDesktop desk_;
  TKvmSimClipboard clip_{desk_};
  TKvmPlatformScope scope_;
  std::unique_ptr<TKvmWindowsClipboard> backend_;
  bool held_ = false;
};

TEST_F(ClipboardTest, WindowLivesWithTheBackend) {
  auto backend = CreateClipboardBackend();
  auto* win = dynamic_cast<TKvmWindowsClipboard*>(backend.get());
  ASSERT_NE(win, nullptr);
  ASSERT_NE(win->Window, 0u);
  EXPECT_TRUE(win->IsAvailable());
  EXPECT_EQ(clip_.WindowClass(win->Window), "STATIC");
  EXPECT_EQ(clip_.WindowTitle(win->Window), "Vimbrix clipboard");
  backend.reset();
  EXPECT_EQ(clip_.Windows(), 0u);
}

TEST_F(ClipboardTest, NoWindowMeansUnavailableButSequenceStillWorks) {
  desk_.FailNext("CreateWindowEx");
  clip_.PutUnits(u"abc");
  clip_.SetSequenceNumber(77);
  TKvmWindowsClipboard& b = Backend();
  EXPECT_EQ(b.Window, 0u);
  EXPECT_FALSE(b.IsAvailable());
  TKvmBytes text = "stale";
  EXPECT_EQ(b.GetText(text), ClipUnavailable);
  EXPECT_EQ(text, "");
  EXPECT_EQ(b.SetText("x"), ClipUnavailable);
  b.PumpMessages();
  EXPECT_EQ(b.SequenceNumber(), 77);
  EXPECT_EQ(desk_.Calls("OpenClipboard"), 0u);
  EXPECT_EQ(clip_.Block(KvmClipFormatUnicodeText), Terminated16(u"abc"));
}

TEST(KvmClipboardWin, NoClipboardServiceMeansUnavailable) {
  TKvmPlatformScope scope{TKvmPlatform()};
  TKvmWindowsClipboard b;
  EXPECT_FALSE(b.IsAvailable());
  EXPECT_EQ(b.SequenceNumber(), 0);
  TKvmBytes text;
  EXPECT_EQ(b.GetText(text), ClipUnavailable);
  EXPECT_EQ(b.SetText("x"), ClipUnavailable);
}

TEST_F(ClipboardTest, SequenceNumberIsWidenedWithoutSign) {
  for (uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    clip_.SetSequenceNumber(value);
    EXPECT_EQ(Backend().SequenceNumber(), int64_t(value));
  }
  clip_.SetSequenceNumber(5);
  ASSERT_EQ(Backend().SetText("new"), ClipOk);
  EXPECT_NE(Backend().SequenceNumber(), 5);
}

TEST_F(ClipboardTest, PumpDispatchesEveryWaitingMessage) {
  TKvmWindowsClipboard& b = Backend();
  for (uint32_t id : {0x0305u, 0x0306u, 0x0400u}) clip_.PostMessage(b.Window, id);
  b.PumpMessages();
  EXPECT_EQ(clip_.Dispatched(), 3u);
  TKvmClipMessage left;
  EXPECT_FALSE(clip_.PeekMessage(b.Window, left));
  b.PumpMessages();  // nothing waiting: returns at once
  EXPECT_EQ(clip_.Dispatched(), 3u);
}

// What another program left on the clipboard, and what GetText makes of it.
TEST_F(ClipboardTest, GetTextJudgesTheBlock) {
  const std::u16string ascii64k(65536, u'a');
  struct Case {
    const char* name;
    std::string block;  // Unicode text block; empty name of format below means absent
    TKvmClipStatus status;
    std::string text;
  } cases[] = {
      {"plain", Terminated16(u"abc"), ClipOk, "abc"},
      {"empty text", Terminated16(u""), ClipOk, ""},
      {"line ends", Terminated16(u"a\r\nb\rc\n"), ClipOk, "a\nb\nc\n"},
      {"CR CR LF", Terminated16(u"\r\r\n"), ClipOk, "\n\n"},
      {"non-ASCII", Terminated16(u"h\u00e9 \u20ac \U0001F600"), ClipOk,
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bytes after the terminator", Terminated16(u"ab") + Bytes16(u"xyz"), ClipOk, "ab"},
      {"odd bytes after the text", Terminated16(u"ab") + "x", ClipInvalid, ""},
      {"zero bytes", "", ClipInvalid, ""},
      {"one byte", std::string(1, '\0'), ClipInvalid, ""},
      {"three bytes", std::string("a\0\0", 3), ClipInvalid, ""},
      {"no terminator", Bytes16(u"abc"), ClipInvalid, ""},
      {"high surrogate at the end", Terminated16(u"a\xD83D"), ClipInvalid, ""},
      {"high surrogate then a letter", Terminated16(u"\xD83D" u"a"), ClipInvalid, ""},
      {"high surrogate then a zero unit", Bytes16(u"\xD83D") + std::string(2, '\0') + Bytes16(u"\xDE00"),
       ClipInvalid, ""},
      {"lone low surrogate", Terminated16(u"a\xDE00" u"b"), ClipInvalid, ""},
      {"two high surrogates", Terminated16(u"\xD83D\xD83D\xDE00"), ClipInvalid, ""},
      {"65,536 ASCII units", Terminated16(ascii64k), ClipOk, std::string(65536, 'a')},
      {"65,537 ASCII units", Terminated16(ascii64k + u"a"), ClipTooLarge, ""},
      {"65,536 two-byte characters", Terminated16(std::u16string(65536, u'\u00e9')), ClipTooLarge,
       ""},
      {"32,768 two-byte characters", Terminated16(std::u16string(32768, u'\u00e9')), ClipOk,
       Repeat("\xC3\xA9", 32768)},
  };
  for (const auto& c : cases) {
    clip_.Put(KvmClipFormatUnicodeText, c.block);
    TKvmBytes text = "stale";
    EXPECT_EQ(Backend().GetText(text), c.status) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_FALSE(clip_.IsOpen()) << c.name;
    EXPECT_EQ(clip_.Locks(), 0u) << c.name;
  }
}

// The size limit applies to the text as the wire carries it, not to the block around it.
TEST_F(ClipboardTest, GetTextMeasuresTheTextNotTheBlock) {
  const std::u16string lines = Repeat16(u"a\r\n", 32768);  // 98,304 units, 65,536 bytes as LF
  struct Case {
    const char* name;
    std::string block;
    TKvmClipStatus status;
    size_t textBytes;
  } cases[] = {
      {"short text in a 131,076-byte block", Terminated16(u"abc") + std::string(131070, 'x'), ClipOk,
       3},
      {"short text in a 4 MiB block", Terminated16(u"abc") + std::string(4 << 20, '\x7f'), ClipOk, 3},
      {"CR LF text that fits once normalised", Terminated16(lines), ClipOk, 65536},
      {"one unit more", Terminated16(lines + u"b"), ClipTooLarge, 0},
      {"65,536 CR LF pairs", Terminated16(Repeat16(u"\r\n", 65536)), ClipOk, 65536},
      {"65,536 CR LF pairs and a letter", Terminated16(Repeat16(u"\r\n", 65536) + u"a"), ClipTooLarge,
       0},
      {"131,073 units without terminator", Bytes16(std::u16string(131073, u'a')), ClipInvalid, 0},
      {"131,074 units without terminator", Bytes16(std::u16string(131074, u'a')), ClipTooLarge, 0},
      {"4 MiB without terminator", std::string(4 << 20, 'a'), ClipTooLarge, 0},
  };
  for (const auto& c : cases) {
    clip_.Put(KvmClipFormatUnicodeText, c.block);
    TKvmBytes text;
    EXPECT_EQ(Backend().GetText(text), c.status) << c.name;
    EXPECT_EQ(text.size(), c.textBytes) << c.name;
  }
}

TEST_F(ClipboardTest, GetTextWithoutUnicodeText) {
  clip_.Put(KvmClipFormatBitmap, "BM\x36\0\0\0");
  TKvmBytes text = "stale";
  EXPECT_EQ(Backend().GetText(text), ClipNoText);
  EXPECT_EQ(text, "");
  clip_.Clear();
  EXPECT_EQ(Backend().GetText(text), ClipNoText);
}

TEST_F(ClipboardTest, GetTextFailures) {
  struct Case {
    const char* op;
    TKvmClipStatus status;
  } cases[] = {
      {"OpenClipboard", ClipBusy},
      {"GetClipboardData", ClipFailed},
      {"GlobalLock", ClipFailed},
  };
  clip_.PutUnits(u"abc");
  for (const auto& c : cases) {
    desk_.FailNext(c.op);
    TKvmBytes text = "stale";
    EXPECT_EQ(Backend().GetText(text), c.status) << c.op;
    EXPECT_EQ(text, "") << c.op;
    EXPECT_FALSE(clip_.IsOpen()) << c.op;
  }
  TKvmBytes text;
  EXPECT_EQ(Backend().GetText(text), ClipOk);
  EXPECT_EQ(text, "abc");
}

TEST_F(ClipboardTest, BusyWhileAnotherProgramHoldsTheClipboard) {
  clip_.PutUnits(u"abc");
  ASSERT_TRUE(clip_.HoldOpen(true));
  held_ = true;
  TKvmBytes text = "stale";
  EXPECT_EQ(Backend().GetText(text), ClipBusy);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Backend().SetText("new"), ClipBusy);
  EXPECT_EQ(clip_.Block(KvmClipFormatUnicodeText), Terminated16(u"abc"));
  ASSERT_TRUE(clip_.HoldOpen(false));
  held_ = false;
  EXPECT_EQ(Backend().GetText(text), ClipOk);
  EXPECT_EQ(text, "abc");
}

TEST_F(ClipboardTest, SetTextStoresCrLfUnicodeTextOnly) {
  struct Case {
    std::string text;
    std::u16string stored;
  } cases[] = {
      {"a\nb", u"a\r\nb"},
      {"a\r\nb", u"a\r\nb"},
      {"a\rb", u"a\r\nb"},
      {"", u""},
      {"\n\n", u"\r\n\r\n"},
      {"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n", u"h\u00e9\u20ac\U0001F600\r\n"},
  };
  for (const auto& c : cases) {
    clip_.Put(KvmClipFormatBitmap, "BM");
    EXPECT_EQ(Backend().SetText(c.text), ClipOk) << c.text;
    EXPECT_EQ(clip_.Block(KvmClipFormatUnicodeText), Terminated16(c.stored)) << c.text;
    EXPECT_EQ(clip_.Formats(), std::vector<uint32_t>{KvmClipFormatUnicodeText}) << c.text;
    EXPECT_EQ(clip_.Owner(), Backend().Window);
  }
}

TEST_F(ClipboardTest, SetTextRefusesInvalidTextAndLeavesTheClipboard) {
  clip_.PutUnits(u"keep");
  const uint32_t sequence = clip_.ClipboardSequenceNumber();
  for (const std::string& bad :
       {std::string("a\0b", 3), std::string("\xC0\x80"), std::string("\xED\xA0\x80"),
        std::string("\xE2\x82"), std::string(65537, 'a')}) {
    EXPECT_EQ(Backend().SetText(bad), ClipInvalid) << bad.size();
  }
  EXPECT_EQ(clip_.Block(KvmClipFormatUnicodeText), Terminated16(u"keep"));
  EXPECT_EQ(clip_.ClipboardSequenceNumber(), sequence);
  EXPECT_EQ(desk_.Calls("GlobalAlloc"), 0u);
  EXPECT_EQ(Backend().SetText(std::string(65536, 'a')), ClipOk);
}

TEST_F(ClipboardTest, SetTextFailuresFreeTheBlock) {
  struct Case {
    const char* op;
    TKvmClipStatus status;
    bool opened;  // the clipboard was opened (the block was filled first)
  } cases[] = {
      {"GlobalAlloc", ClipFailed, false},
      {"GlobalLock", ClipFailed, false},
      {"OpenClipboard", ClipBusy, true},
      {"EmptyClipboard", ClipFailed, true},
      {"SetClipboardData", ClipFailed, true},
  };
  for (const auto& c : cases) {
    clip_.PutUnits(u"old");
    const uint64_t opens = desk_.Calls("OpenClipboard");
    desk_.FailNext(c.op);
    EXPECT_EQ(Backend().SetText("new"), c.status) << c.op;
    EXPECT_EQ(desk_.Calls("OpenClipboard") - opens, c.opened ? 1u : 0u) << c.op;
    EXPECT_EQ(clip_.CallerBlocks(), 0u) << c.op;
    EXPECT_FALSE(clip_.IsOpen()) << c.op;
  }
  EXPECT_EQ(Backend().SetText("new"), ClipOk);
  EXPECT_EQ(clip_.Block(KvmClipFormatUnicodeText), Terminated16(u"new"));
}

// Whatever SetText accepts, GetText gives back (its lines may gain a CR on the clipboard).
TEST_F(ClipboardTest, EveryAcceptedTextReadsBack) {
  const std::string texts[] = {
      std::string(65536, '\n'),
      Repeat("a\n", 32768),
      std::string(65536, 'z'),
      Repeat("\xF0\x9F\x98\x80", 16384),
      Repeat("\xE2\x82\xAC\r\n", 13107),
  };
  for (const auto& t : texts) {
    ASSERT_EQ(Backend().SetText(t), ClipOk) << t.size();
    TKvmBytes expected;
    ASSERT_TRUE(NormalizeClipText(t, expected));
    TKvmBytes text;
    EXPECT_EQ(Backend().GetText(text), ClipOk) << t.size();
    EXPECT_EQ(text, expected) << t.size();
  }
}

}  // namespace
