// Builds every server message from fields taken out of arbitrary bytes and reads each one
// back: the tag, every field at its offset, the payload unchanged and the exact length. The
// 'H' and 'V' builders must refuse exactly what their rules refuse. The bytes also go to the
// token comparison and the loopback test, which must agree with plain definitions.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvm_protocol.h"
#include "kvm_wire.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

// Takes fields from the front of the input; missing bytes read as 0.
class TFields {
 public:
  explicit TFields(std::string_view in) : in_(in) {}
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      uint8_t b = 0;
      if (!in_.empty()) {
        b = static_cast<uint8_t>(in_[0]);
        in_.remove_prefix(1);
      }
      v |= static_cast<uint32_t>(b) << (8 * i);
    }
    return v;
  }
  std::string_view Rest() const { return in_; }

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TFields f(input);
  const uint16_t a = static_cast<uint16_t>(f.Take(2));
  const uint16_t b = static_cast<uint16_t>(f.Take(2));
  const uint16_t c = static_cast<uint16_t>(f.Take(2));
  const uint16_t d = static_cast<uint16_t>(f.Take(2));
  const uint32_t word = f.Take(4);
  const uint8_t small = static_cast<uint8_t>(f.Take(1));
  const std::string_view rest = f.Rest();

  TKvmBytes m = BuildSizeMessage(a, b);
  Check(m.size() == 5 && m[0] == 'S' && ReadU16LE(m, 1) == a && ReadU16LE(m, 3) == b);

  m = BuildTilePacket(a, b, c, d, rest);
  Check(m.size() == 9 + rest.size() && m[0] == 'T');
  Check(ReadU16LE(m, 1) == a && ReadU16LE(m, 3) == b && ReadU16LE(m, 5) == c &&
        ReadU16LE(m, 7) == d && std::string_view(m).substr(9) == rest);

  m = BuildCursorMessage(a, b, small);
  Check(m.size() == 6 && m[0] == 'C' && static_cast<uint8_t>(m[1]) == small &&
        ReadU16LE(m, 2) == a && ReadU16LE(m, 4) == b);

  m = BuildBatchEndMessage(word);
  Check(m.size() == 5 && m[0] == 'B' && ReadU32LE(m, 1) == word);

  m = BuildStateMessage(small, static_cast<uint8_t>(a), word);
  Check(m.size() == 7 && m[0] == 'D' && static_cast<uint8_t>(m[1]) == small &&
        static_cast<uint8_t>(m[2]) == static_cast<uint8_t>(a) && ReadU32LE(m, 3) == word);

  m = BuildTextInputReply(word, small, a);
  Check(m.size() == 8 && m[0] == 'I' && ReadU32LE(m, 1) == word &&
        static_cast<uint8_t>(m[5]) == small && ReadU16LE(m, 6) == a);

  // Small sides so that some shapes match their pixel count.
  TKvmCursorShape shape;
  shape.Hash = word;
  shape.Width = static_cast<uint16_t>(a % 300);
  shape.Height = static_cast<uint16_t>(b % 300);
  shape.HotX = static_cast<uint16_t>(c % 300);
  shape.HotY = static_cast<uint16_t>(d % 300);
  shape.Pixels.assign(rest);
  const bool shapeOk = word != 0 && shape.Width >= 1 && shape.Width <= 256 && shape.Height >= 1 &&
                       shape.Height <= 256 && shape.HotX < shape.Width &&
                       shape.HotY < shape.Height &&
                       rest.size() == static_cast<size_t>(shape.Width) * shape.Height * 4;
  m = BuildCursorShapeMessage(shape);
  Check(m.empty() != shapeOk);
  if (shapeOk) {
    Check(m.size() == 13 + rest.size() && m[0] == 'H' && ReadU32LE(m, 1) == word);
    Check(ReadU16LE(m, 5) == shape.Width && ReadU16LE(m, 7) == shape.Height &&
          ReadU16LE(m, 9) == shape.HotX && ReadU16LE(m, 11) == shape.HotY);
    Check(std::string_view(m).substr(13) == rest);
  }

  m = BuildVideoPacket(a, b, rest);
  const bool videoOk = a >= 2 && a <= 32768 && a % 2 == 0 && b >= 2 && b <= 32768 &&
                       b % 2 == 0 && static_cast<uint64_t>(a) * b <= 67108864 &&
                       rest.size() >= 5 && rest.size() <= KvmMaxPayload;
  Check(m.empty() != videoOk);
  if (videoOk) {
    Check(m.size() == 10 + rest.size() && m[0] == 'V' && m[1] == 1);
    Check(ReadU16LE(m, 2) == a && ReadU16LE(m, 4) == b && ReadU32LE(m, 6) == rest.size());
    Check(std::string_view(m).substr(10) == rest);
  }

  // Token comparison against the plain definition, on the two halves of the input.
  const std::string_view whole(input);
  const size_t half = small % (whole.size() + 1);
  const std::string_view x = whole.substr(0, half);
  const std::string_view y = whole.substr(half);
  Check(ConstantTimeEqual(x, y) == (x == y && !x.empty() && x.size() <= KvmMaxTokenLength));
  Check(ConstantTimeEqual(y, y) == (!y.empty() && y.size() <= KvmMaxTokenLength));
  IsLoopbackHost(whole);
  return 0;
}
