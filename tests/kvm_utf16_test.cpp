#include "kvm_utf16.h"

#include <gtest/gtest.h>

TEST(Utf8ToUtf16, EveryLengthAndEveryMalformedFormGivesItsUnits) {
  const struct {
    const char* Name;
    std::string Utf8;
    std::u16string Want;
  } cases[] = {
      {"empty", "", u""},
      {"ascii with a nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"largest of three bytes", "\xEF\xBF\xBF", u"\uFFFF"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"continuation byte alone", "\x80x", u"\xFFFDx"},
      {"lead bytes that never start a sequence", "\xC0\x80\xFF", u"\xFFFD\xFFFD\xFFFD"},
      {"two-byte sequence cut short", "\xC3", u"\xFFFD"},
      {"three-byte sequence cut short", "\xE2\x82z", u"\xFFFD\xFFFDz"},
      {"four-byte sequence cut short", "\xF0\x9F\x98", u"\xFFFD\xFFFD\xFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\xFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD"},
      {"a monitor name", "DP-1 \xE2\x80\x93 \xE6\x97\xA5", u"DP-1 \u2013 \u65E5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(KvmUtf8ToUtf16(c.Utf8), c.Want);
  }
}
