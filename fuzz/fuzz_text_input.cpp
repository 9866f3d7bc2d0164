// Feeds arbitrary bytes to the 'X' parser and the UTF-8 decoder. The input is copied into a
// buffer of exactly its size so AddressSanitizer catches any read past the end. An accepted
// message must satisfy every rule the parser promises, and its code points must encode back
// into exactly the text it carried.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kvm_text_input.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// An encoder of its own, independent of the one under test.
void ReferenceUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Typable(uint32_t cp) {
  return cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view input(copy.get(), size);

  uint32_t serial = 1;
  TKvmCodePoints cps{1};
  const bool valid = ParseTextInputMessage(input, serial, cps);
  const bool headerKnown = size >= KvmTextMinMessage && size <= KvmTextMaxMessage &&
                           input[0] == 'X' && input[1] == KvmTextInputVersion;
  Check(serial == (headerKnown ? ReadU32LE(input, 2) : 0));
  if (!valid) {
    Check(cps.empty());
  } else {
    Check(headerKnown && serial != 0);
    Check(ReadU16LE(input, 6) == size - KvmTextInputHeaderLength);
    Check(!cps.empty() && cps.size() <= KvmTextMaxCodePoints);
    std::string rebuilt;
    for (const uint32_t cp : cps) {
      Check(Typable(cp));
      ReferenceUtf8(rebuilt, cp);
    }
    Check(rebuilt == input.substr(KvmTextInputHeaderLength));
  }

  // The decoder on the whole input: the same promises, and a re-encoding that round-trips.
  TKvmCodePoints whole{1};
  if (DecodeUtf8CodePoints(input, 0, size, whole)) {
    Check(size >= 1 && size <= KvmTextMaxBytes);
    Check(!whole.empty() && whole.size() <= KvmTextMaxCodePoints);
    std::string rebuilt;
    for (const uint32_t cp : whole) {
      Check(Typable(cp));
      ReferenceUtf8(rebuilt, cp);
    }
    Check(rebuilt == input);
  } else {
    Check(whole.empty());
  }
  return 0;
}
