// kvm_turbojpeg: compresses rectangles of a frame into JPEG through libjpeg-turbo's
// TurboJPEG API, always with 4:4:4 chroma subsampling.
//
// One TTurboJpegEncoder owns one compressor handle and one output buffer that it reuses from
// call to call. The library is reached only through a table of its entry points
// (TTurboJpegApi); the encoder binds the linked library's functions unless a test has
// installed another table (TKvmTurboJpegApiOverride) to make the library fail on purpose.
//
// Threads: an encoder is used by one thread at a time and never shared. The parallel batch
// encoder gives the calling thread and every worker an encoder of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "kvm_base.h"
#include "kvm_frame.h"

// The largest rectangle side the encoder accepts: two damage tiles.
inline constexpr int32_t KvmJpegMaxSide = 512;

// Raised when the library cannot be bound or initialised, or reports a compression error.
class ETurboJpeg : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ETurboJpeg"; }
};

// The TurboJPEG entry points the encoder uses, shaped like the library's flat C functions.
// The first four are required; GetErrorStr2 is optional (null: errors read "TurboJPEG error").
struct TTurboJpegApi {
  using Handle = void*;
  Handle (*InitCompress)() = nullptr;
  int (*Destroy)(Handle handle) = nullptr;
  unsigned long (*BufSize)(int width, int height, int subsamp) = nullptr;
  int (*Compress2)(Handle handle, const unsigned char* src, int width, int pitch, int height,
                   int pixelFormat, unsigned char** jpeg, unsigned long* jpegSize, int subsamp,
                   int quality, int flags) = nullptr;
  char* (*GetErrorStr2)(Handle handle) = nullptr;
};

// The table bound to the linked libjpeg-turbo.
const TTurboJpegApi& KvmTurboJpegLinkedApi();

// Test seam: while an override lives, encoders constructed afterwards (on any thread) bind
// its table instead of the linked library. Install it before starting the code under test
// and let it go after that code has finished; overrides nest. The table must outlive every
// encoder that bound it.
class TKvmTurboJpegApiOverride {
 public:
  explicit TKvmTurboJpegApiOverride(const TTurboJpegApi& api);
  ~TKvmTurboJpegApiOverride();
  TKvmTurboJpegApiOverride(const TKvmTurboJpegApiOverride&) = delete;
  TKvmTurboJpegApiOverride& operator=(const TKvmTurboJpegApiOverride&) = delete;

 private:
  const TTurboJpegApi* previous_;
};

class TTurboJpegEncoder {
 public:
  // Binds the entry points (the linked library, or the test override) and obtains a
  // compressor handle. Throws ETurboJpeg "Incomplete TurboJPEG API (tjCompress2 required)."
  // when a required entry point is missing and "tjInitCompress a echoue." when the library
  // gives no handle; nothing is left behind on either failure.
  TTurboJpegEncoder();
  ~TTurboJpegEncoder();
  TTurboJpegEncoder(const TTurboJpegEncoder&) = delete;
  TTurboJpegEncoder& operator=(const TTurboJpegEncoder&) = delete;

  // The library's last error text for this handle, or "TurboJPEG error" when it gives none.
  // Ask on the thread that made the failing call.
  std::string ErrorText() const;

  // Compresses the rectangle (x, y, w, h) of `frame` at `quality` (1..100, passed on
  // unchanged), 4:4:4, reading the rows in place (no pixel copy). True with the JPEG in
  // `jpeg`; false with `jpeg` empty, without calling the compressor, for a rectangle outside
  // the frame or larger than 512 x 512, a quality out of range or an incomplete frame, and
  // false after it when the library's buffer size or result is out of limits (above
  // KvmMaxPayload, a JPEG below 4 bytes, or a buffer other than ours). Throws ETurboJpeg with
  // ErrorText() when the library reports a compression error; the encoder stays usable.
  bool EncodeRegion(const TRgbFrame& frame, int32_t x, int32_t y, int32_t w, int32_t h,
                    int32_t quality, TKvmBytes& jpeg);

  // Current length of the reused output buffer (grows, never shrinks).
  size_t BufferLength() const { return Buffer.size(); }

 private:
  TTurboJpegApi::Handle Handle = nullptr;
  std::vector<unsigned char> Buffer;
  TTurboJpegApi Api;  // the five entry points, bound at construction
};
