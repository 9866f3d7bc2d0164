// kvm_codec: the H.264 encoder interface.
//
// This build carries no H.264 codec: H264Available() always answers false with a fixed
// reason, so the server runs JPEG only, no TKvmH264Encoder is ever created and no 'V'
// message is sent. The wrapper below is the interface a codec library has to meet: four
// flat entry points (create, encode RGB, encode BGR, destroy), which nothing binds here.
#pragma once

#include <cstdint>
#include <string>

#include "kvm_base.h"
#include "kvm_frame.h"

// The size of the error buffers handed to the codec's entry points.
inline constexpr uint32_t KvmCodecErrorSize = 512;

// Whether an H.264 codec can be used; `reason` says why not. Any thread; serialised on the
// unit's lock. In this build: false, with the reason "H264 is not included in this
// standalone build (rebuild with --with-codec). JPEG is available.".
bool H264Available(std::string& reason);

// One encoder instance of the codec. Used by one thread, the encode thread of its slot.
class TKvmH264Encoder {
 public:
  // Throws Exception with H264Available's reason when no codec is available (always, in this
  // build), or "Encodeur " + name + ": " + the codec's error text when it refuses.
  TKvmH264Encoder(const std::string& name, const std::string& device, int32_t width,
                  int32_t height, int32_t fps, int32_t bitrateKbps);
  virtual ~TKvmH264Encoder();
  TKvmH264Encoder(const TKvmH264Encoder&) = delete;
  TKvmH264Encoder& operator=(const TKvmH264Encoder&) = delete;

  // Encodes one whole frame. True with the access unit in `packet` (1 to KvmMaxPayload
  // bytes); false with `packet` empty and the codec's text in `error` (empty for a frame
  // smaller than 2 x 2 or with a wrong pixel length).
  bool Encode(const TRgbFrame& frame, TKvmBytes& packet, std::string& error);

 private:
  void* Handle = nullptr;  // the codec's encoder, owned
};
