// kvm_utf16: UTF-8 text to the UTF-16 units the platform layer's names are kept in (monitor
// and output device names).
//
// Never fails and never throws, so that a name read from elsewhere (an X output's name) always
// gives a name: a byte that starts no complete sequence becomes U+FFFD on its own, and a
// complete three- or four-byte sequence that is overlong, encodes a surrogate or lies above
// U+10FFFF becomes one U+FFFD. Code points above U+FFFF become a surrogate pair. Any thread.
#pragma once

#include <string>
#include <string_view>

std::u16string KvmUtf8ToUtf16(std::string_view utf8);
