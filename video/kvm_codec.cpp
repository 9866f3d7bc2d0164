#include "kvm_codec.h"

#include <mutex>

namespace {

// The flat interface of a codec library. Never bound in this build.
struct TKvmCodecEntryPoints {
  void* (*CodecCreate)(const char* name, const char* device, int32_t width, int32_t height,
                       int32_t fps, int32_t bitrateKbps, char* error, int32_t errorSize) = nullptr;
  int32_t (*CodecEncodeRgb)(void* handle, const uint8_t* pixels, uint32_t length, uint8_t* out,
                            uint32_t capacity, uint32_t* outLength, char* error,
                            int32_t errorSize) = nullptr;
  int32_t (*CodecEncodeBgr)(void* handle, const uint8_t* pixels, uint32_t length, uint8_t* out,
                            uint32_t capacity, uint32_t* outLength, char* error,
                            int32_t errorSize) = nullptr;
  void (*CodecDestroy)(void* handle) = nullptr;
};

// Guards the availability answer (and the library binding, had this build one).
std::mutex gCodecLock;
const TKvmCodecEntryPoints gCodec;

const char* const kNoCodecReason =
    "H264 is not included in this standalone build (rebuild with --with-codec). JPEG is "
    "available.";

}  // namespace

bool H264Available(std::string& reason) {
  std::lock_guard<std::mutex> lock(gCodecLock);
  reason = kNoCodecReason;
  return false;
}

TKvmH264Encoder::TKvmH264Encoder(const std::string& name, const std::string& device,
                                 int32_t width, int32_t height, int32_t fps,
                                 int32_t bitrateKbps) {
  std::string reason;
  if (!H264Available(reason)) throw Exception(reason);
  char error[KvmCodecErrorSize] = {};
  if (gCodec.CodecCreate)
    Handle = gCodec.CodecCreate(name.c_str(), device.c_str(), width, height, fps, bitrateKbps,
                                error, KvmCodecErrorSize);
  error[KvmCodecErrorSize - 1] = '\0';
  if (!Handle) throw Exception("Encodeur " + name + ": " + error);
}

TKvmH264Encoder::~TKvmH264Encoder() {
  if (Handle && gCodec.CodecDestroy) gCodec.CodecDestroy(Handle);
}

bool TKvmH264Encoder::Encode(const TRgbFrame& frame, TKvmBytes& packet, std::string& error) {
  packet.clear();
  error.clear();
  if (frame.Width < 2 || frame.Height < 2 ||
      frame.Pixels.size() != uint64_t(frame.Width) * uint64_t(frame.Height) * 3)
    return false;
  auto encode = frame.Bgr == 1 ? gCodec.CodecEncodeBgr : gCodec.CodecEncodeRgb;
  if (!encode) return false;
  packet.resize(KvmMaxPayload);
  uint32_t outLength = 0;
  char text[KvmCodecErrorSize] = {};
  const int32_t rc = encode(Handle, frame.Pixels.data(), uint32_t(frame.Pixels.size()),
                            reinterpret_cast<uint8_t*>(packet.data()), KvmMaxPayload, &outLength,
                            text, KvmCodecErrorSize);
  if (rc == 0 && outLength >= 1 && outLength <= KvmMaxPayload) {
    packet.resize(outLength);
    return true;
  }
  packet.clear();
  text[KvmCodecErrorSize - 1] = '\0';
  error = text;
  return false;
}
