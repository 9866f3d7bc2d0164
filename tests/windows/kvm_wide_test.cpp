// UTF-8 to and from the UTF-16 of the Windows calls.
#include "kvm_wide.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kvm_base.h"

namespace {

TEST(WideText, ConvertsBothWaysWithoutLoss) {
  const std::string utf8 = "C:\\m\xc3\xa9triques\\\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x92.csv";
  const std::wstring wide = L"C:\\m\u00e9triques\\\u65e5\u672c-\U0001F512.csv";
  EXPECT_EQ(KvmWide(utf8), wide);
  EXPECT_EQ(KvmUtf8(wide), utf8);
  EXPECT_EQ(KvmWide(""), L"");
  EXPECT_EQ(KvmUtf8(L""), "");
  EXPECT_EQ(KvmWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));  // no cut at a zero
}

TEST(WideText, InvalidTextRaisesInsteadOfBeingReplaced) {
  for (const std::string& bad : {std::string("\xff"), std::string("ab\xc3"),
                                 std::string("\xed\xa0\x80")}) {  // a surrogate in UTF-8
    EXPECT_THROW(KvmWide(bad), Exception);
  }
  const wchar_t loneSurrogate[] = {L'a', 0xDC00, 0};
  EXPECT_THROW(KvmUtf8(loneSurrogate), Exception);
}

TEST(WideText, SystemErrorTextsAreTheSystemsOwn) {
  const std::string text = KvmSystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text, "system error 2");
}

}  // namespace
