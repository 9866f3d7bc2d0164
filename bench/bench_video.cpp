// Video encoder costs against baselines measured in the same run:
//   BM_RawTurboJpegRegions/W/H          plain tjCompress2 on one thread over the 512 x 512
//                                       regions of a fully changed W x H frame (quality 65,
//                                       4:4:4): the floor of a full-change encode
//   BM_EncodeFrameFullChange/W/H/T      TKvmVideo::EncodeFrame with every tile changed, two
//                                       desktop-like frames alternating, T JPEG threads
//   BM_EncodeFrameUnchanged/W/H         the same image again in a buffer of its own: the
//                                       tile comparison alone (compare with BM_MemcmpFrame)
// Times are wall-clock (the workers' time counts).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvm_damage.h"
#include "kvm_frame.h"
#include "kvm_video.h"

namespace {

constexpr int32_t kQuality = 65;

// A desktop-like image: a background gradient, two windows with title bars and lines of
// "text". Another seed moves the windows, shifts the text and tints the background, so
// every tile differs between two seeds.
TRgbFrame Desktop(int32_t w, int32_t h, int seed) {
  TRgbFrame f;
  AllocRgbFrame(f, w, h);
  f.Bgr = 1;
  uint8_t* p = f.Pixels.MutableData();
  const int32_t wx = 40 + seed * 37, wy = 30 + seed * 23;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x, p += 3) {
      uint8_t b = uint8_t(110 + seed * 9), g = uint8_t(70 + y * 50 / h), r = uint8_t(40 + x * 30 / w);
      for (int win = 0; win < 2; ++win) {
        const int32_t x0 = wx + win * w / 3, y0 = wy + win * h / 4;
        const int32_t x1 = x0 + w / 2, y1 = y0 + h / 2;
        if (x >= x0 && x < x1 && y >= y0 && y < y1) {
          const bool title = y < y0 + 26;
          const bool glyph = y % 18 < 12 && ((x * 7 + (y / 18) * 13 + seed * 5) % 11) < 4 &&
                             (x - x0) % 300 < 260;
          b = g = r = title ? uint8_t(60 + win * 40) : glyph ? 25 : 245;
        }
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
  return f;
}

TRgbFrame Twin(const TRgbFrame& f) {
  TRgbFrame t = f;
  t.Pixels.MakeExclusive();
  return t;
}

// The regions a fully changed frame gives: every tile dirty, 2 x 2 spans.
TKvmRegions AllRegions(int32_t w, int32_t h) {
  const int32_t cols = (w + KvmTileSize - 1) / KvmTileSize;
  const int32_t rows = (h + KvmTileSize - 1) / KvmTileSize;
  TKvmDirtyMap dirty(size_t(cols) * size_t(rows), 1);
  TKvmRegions regions;
  BuildDirtyRegions(dirty, cols, rows, w, h, regions, 2);
  return regions;
}

void SetPixels(benchmark::State& state, int32_t w, int32_t h) {
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 3);
}

void BM_RawTurboJpegRegions(benchmark::State& state) {
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  const TRgbFrame frames[2] = {Desktop(w, h, 1), Desktop(w, h, 2)};
  const TKvmRegions regions = AllRegions(w, h);
  tjhandle handle = tjInitCompress();
  std::vector<unsigned char> buffer(tjBufSize(512, 512, TJSAMP_444));
  size_t n = 0;
  for (auto _ : state) {
    const TRgbFrame& f = frames[n++ & 1];
    for (const TKvmRegion& r : regions) {
      unsigned char* out = buffer.data();
      unsigned long size = buffer.size();
      const unsigned char* src = f.Pixels.data() + (size_t(r.Y) * size_t(w) + size_t(r.X)) * 3;
      if (tjCompress2(handle, src, r.Width, w * 3, r.Height, TJPF_BGR, &out, &size, TJSAMP_444,
                      kQuality, TJFLAG_NOREALLOC) != 0)
        state.SkipWithError("tjCompress2 failed");
      benchmark::DoNotOptimize(size);
    }
  }
  tjDestroy(handle);
  SetPixels(state, w, h);
}

void BM_EncodeFrameFullChange(benchmark::State& state) {
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  setenv("VIMBRIX_JPEG_THREADS", std::to_string(state.range(2)).c_str(), 1);
  TKvmVideo video("turbojpeg", "", 3, 8000);
  unsetenv("VIMBRIX_JPEG_THREADS");
  const TRgbFrame frames[2] = {Desktop(w, h, 1), Desktop(w, h, 2)};
  bool key = false;
  video.EncodeFrame(frames[1], w, h, kQuality, key);  // workers started, layout published
  size_t n = 0;
  for (auto _ : state) {
    if (!video.EncodeFrame(frames[n++ & 1], w, h, kQuality, key))
      state.SkipWithError("EncodeFrame failed");
  }
  if (video.LastRegions().size() != AllRegions(w, h).size())
    state.SkipWithError("not every tile changed");
  SetPixels(state, w, h);
}

void BM_EncodeFrameUnchanged(benchmark::State& state) {
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  TKvmVideo video("turbojpeg", "", 3, 8000);
  const TRgbFrame first = Desktop(w, h, 1);
  const TRgbFrame again = Twin(first);
  bool key = false;
  video.EncodeFrame(first, w, h, kQuality, key);
  for (auto _ : state) {
    if (!video.EncodeFrame(again, w, h, kQuality, key) || !video.LastRegions().empty())
      state.SkipWithError("unexpected encoding");
  }
  SetPixels(state, w, h);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void SizesAndThreads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4}) b->Args({1920, 1080, threads})->Args({3840, 2160, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_RawTurboJpegRegions)->Apply(Sizes);
BENCHMARK(BM_EncodeFrameFullChange)->Apply(SizesAndThreads);
BENCHMARK(BM_EncodeFrameUnchanged)->Apply(Sizes);
