// Feeds arbitrary bytes to the 'cQ' parser. The input is copied into a buffer of exactly its
// size so AddressSanitizer catches any read past the end. An accepted request must lay out
// back into the same bytes and satisfy every rule the parser promises; the text routines and
// the reply builder run on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kvm_clipboard_protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void AppendU32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  const std::string_view input(copy.get(), size);

  TKvmClipRequest request;
  if (ParseClipRequest(input, request)) {
    Check(size >= KvmClipRequestHeader && size <= KvmClipMaxRequest);
    Check(request.Epoch != 0 && request.Serial != 0);
    Check(request.Op >= 1 && request.Op <= 3);
    if (request.Op & ClipOpSet) {
      Check(IsValidUtf8Text(request.Text));
    } else {
      Check(request.Text.empty());
    }
    std::string rebuilt = "cQ";
    AppendU32(rebuilt, request.Epoch);
    AppendU32(rebuilt, request.Serial);
    rebuilt.push_back(static_cast<char>(request.Op));
    AppendU32(rebuilt, request.KnownSerial);
    rebuilt += request.Text;
    Check(rebuilt == input);

    // Answer it as the server would: the reply carries the same text back.
    TKvmClipReply reply;
    reply.Epoch = request.Epoch;
    reply.Serial = request.Serial;
    reply.GetStatus = ClipOk;
    reply.HasText = true;
    reply.Text = request.Text;
    const TKvmBytes out = BuildClipReply(reply);
    Check(out.size() == KvmClipReplyHeader + request.Text.size());
    Check(out.compare(KvmClipReplyHeader, std::string::npos, request.Text) == 0);
  }

  // Normalisation never lengthens a text, keeps no CR, and agrees with the UTF-8 check.
  TKvmBytes normalized;
  const bool valid = IsValidUtf8Text(input);
  Check(NormalizeClipText(input, normalized) == valid);
  if (valid) {
    Check(normalized.size() <= size);
    Check(normalized.find('\r') == std::string::npos);
    Check(IsValidUtf8Text(normalized));
  } else {
    Check(normalized.empty());
  }
  return 0;
}
