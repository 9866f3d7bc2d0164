// kvm_wide: UTF-8 text to and from the UTF-16 the Windows calls take.
#pragma once

#include <string>
#include <string_view>

// Invalid UTF-8 (or UTF-16) raises Exception: a name that cannot be converted is never
// shortened or replaced.
std::wstring KvmWide(std::string_view utf8);
std::string KvmUtf8(std::wstring_view wide);

// The system's text for an error code of GetLastError, without its line end.
std::string KvmSystemErrorText(unsigned long code);
