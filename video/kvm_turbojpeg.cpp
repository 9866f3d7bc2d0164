#include "kvm_turbojpeg.h"

#include <turbojpeg.h>

#include <atomic>

namespace {

const TTurboJpegApi kLinkedApi = [] {
  TTurboJpegApi api;
  api.InitCompress = &tjInitCompress;
  api.Destroy = &tjDestroy;
  api.BufSize = &tjBufSize;
  api.Compress2 = &tjCompress2;
  api.GetErrorStr2 = &tjGetErrorStr2;
  return api;
}();

// The table new encoders bind; null means the linked library.
std::atomic<const TTurboJpegApi*> gApiOverride{nullptr};

}  // namespace

const TTurboJpegApi& KvmTurboJpegLinkedApi() { return kLinkedApi; }

TKvmTurboJpegApiOverride::TKvmTurboJpegApiOverride(const TTurboJpegApi& api)
    : previous_(gApiOverride.exchange(&api, std::memory_order_acq_rel)) {}

TKvmTurboJpegApiOverride::~TKvmTurboJpegApiOverride() {
  gApiOverride.store(previous_, std::memory_order_release);
}

TTurboJpegEncoder::TTurboJpegEncoder() {
  const TTurboJpegApi* bound = gApiOverride.load(std::memory_order_acquire);
  Api = bound ? *bound : kLinkedApi;
  if (!Api.InitCompress || !Api.Destroy || !Api.BufSize || !Api.Compress2)
    throw ETurboJpeg("Incomplete TurboJPEG API (tjCompress2 required).");
  Handle = Api.InitCompress();
  if (!Handle) throw ETurboJpeg("tjInitCompress a echoue.");
}

TTurboJpegEncoder::~TTurboJpegEncoder() {
  if (Handle) Api.Destroy(Handle);
}

std::string TTurboJpegEncoder::ErrorText() const {
  std::string text = "TurboJPEG error";
  if (Api.GetErrorStr2) {
    if (const char* own = Api.GetErrorStr2(Handle)) text = own;
  }
  return text;
}

bool TTurboJpegEncoder::EncodeRegion(const TRgbFrame& frame, int32_t x, int32_t y, int32_t w,
                                     int32_t h, int32_t quality, TKvmBytes& jpeg) {
  jpeg.clear();
  if (!Handle || quality < 1 || quality > 100) return false;
  if (x < 0 || y < 0 || w < 1 || h < 1 || w > KvmJpegMaxSide || h > KvmJpegMaxSide) return false;
  if (int64_t{x} + w > frame.Width || int64_t{y} + h > frame.Height) return false;
  if (frame.Width < 1 || frame.Height < 1 ||
      frame.Pixels.size() != uint64_t(frame.Width) * uint64_t(frame.Height) * 3)
    return false;

  const unsigned long needed = Api.BufSize(w, h, TJSAMP_444);
  if (needed == 0 || needed > KvmMaxPayload) return false;
  if (Buffer.size() < needed) Buffer.resize(needed);

  const unsigned char* src =
      frame.Pixels.data() + (uint64_t(y) * uint64_t(frame.Width) + uint64_t(x)) * 3;
  unsigned char* out = Buffer.data();
  unsigned long size = Buffer.size();
  const int format = frame.Bgr == 1 ? TJPF_BGR : TJPF_RGB;
  if (Api.Compress2(Handle, src, w, frame.Width * 3, h, format, &out, &size, TJSAMP_444, quality,
                    TJFLAG_NOREALLOC) != 0)
    throw ETurboJpeg(ErrorText());
  if (out != Buffer.data() || size < 4 || size > KvmMaxPayload) return false;
  jpeg.assign(reinterpret_cast<const char*>(out), size);
  return true;
}
