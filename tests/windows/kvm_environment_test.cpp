// The environment on Windows: read in UTF-16, given as UTF-8, whatever its length.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kvm_options.h"

namespace {

constexpr wchar_t kName[] = L"VIMBRIX_ENVIRONMENT_TEST";

TEST(ProcessEnvironment, ValuesAreReadInFullAsUtf8) {
  const struct {
    const char* name;
    std::wstring value;
    std::string expected;
  } cases[] = {
      {"ASCII", L"s3cret-pw", "s3cret-pw"},
      // Outside any ANSI code page: getenv would give question marks.
      {"beyond the code page", L"\u00e9t\u00e9-\u65e5\u672c-\U0001F512",
       "\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x92"},
      // Longer than the first buffer: read again at the size the system asks for.
      {"4000 characters", std::wstring(4000, L'x'), std::string(4000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetEnvironmentVariableW(kName, c.value.c_str()));
    EXPECT_EQ(KvmProcessEnv("VIMBRIX_ENVIRONMENT_TEST"), c.expected);
  }
  ASSERT_TRUE(SetEnvironmentVariableW(kName, nullptr));
  EXPECT_EQ(KvmProcessEnv("VIMBRIX_ENVIRONMENT_TEST"), "");
}

TEST(ProcessEnvironment, AValueThatIsNotTextCountsAsUnset) {
  const wchar_t loneSurrogate[] = {L'a', 0xD800, L'b', 0};
  ASSERT_TRUE(SetEnvironmentVariableW(kName, loneSurrogate));
  EXPECT_EQ(KvmProcessEnv("VIMBRIX_ENVIRONMENT_TEST"), "");
  SetEnvironmentVariableW(kName, nullptr);
}

}  // namespace
