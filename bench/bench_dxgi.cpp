// The duplication module's conversions against plain-memory baselines, measured in the same run:
//   BM_DxgiMemcpyImage               memcpy of a 1920 x 1080 BGRA image (8,294,400 bytes)
//   BM_DxgiStraight                  that image to RGB at native size
//   BM_DxgiRotated/code              through the rotation table (1, 2, 3: 90, 180, 270 degrees)
//   BM_DxgiNearest                   nearest sampling to 1280 x 720
//   BM_DxgiBilinear                  bilinear filtering to 1280 x 720
//   BM_DxgiMemcpyRect256             memcpy of the 256 rows of one 256 x 256 rectangle
//   BM_DxgiChangedRect256            the same rectangle converted alone (partial conversion)
// Each conversion reads the same source bytes as its memcpy; the ratio of their times is what
// to watch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kvm_dxgi_convert.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080;

const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> img = [] {
    std::vector<uint8_t> v(size_t(kW) * kH * 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 31 + (i >> 12));
    return v;
  }();
  return img;
}

void BM_DxgiMemcpyImage(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_DxgiMemcpyImage);

void BM_DxgiStraight(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(size_t(kW) * kH * 3);
  for (auto _ : state) {
    DxgiConvertStraight(src.data(), kW, kH, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_DxgiStraight);

void BM_DxgiRotated(benchmark::State& state) {
  const auto& src = Source();
  const int32_t code = int32_t(state.range(0));
  std::vector<uint8_t> dst(size_t(kW) * kH * 3);
  for (auto _ : state) {
    DxgiConvertRotated(src.data(), kW, kH, code, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_DxgiRotated)->Arg(1)->Arg(2)->Arg(3);

void BM_DxgiNearest(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(size_t(1280) * 720 * 3);
  for (auto _ : state) {
    DxgiConvertNearest(src.data(), kW, kH, 0, dst.data(), 1280, 720);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_DxgiNearest);

void BM_DxgiBilinear(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(size_t(1280) * 720 * 3);
  for (auto _ : state) {
    DxgiConvertBilinear(src.data(), kW, kH, 0, dst.data(), 1280, 720);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_DxgiBilinear);

// The rectangle at (512, 256), away from the image's edges.
constexpr TKvmDuplRect kRect{512, 256, 768, 512};

void BM_DxgiMemcpyRect256(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    for (int32_t y = kRect.Top; y < kRect.Bottom; ++y) {
      const size_t at = (size_t(y) * kW + size_t(kRect.Left)) * 4;
      std::memcpy(dst.data() + at, src.data() + at, 256 * 4);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 4);
}
BENCHMARK(BM_DxgiMemcpyRect256);

void BM_DxgiChangedRect256(benchmark::State& state) {
  const auto& src = Source();
  std::vector<uint8_t> dst(size_t(kW) * kH * 3);
  for (auto _ : state) {
    bool ok = DxgiConvertRects(src.data(), kW, kH, &kRect, 1, dst.data());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * 256 * 4);
}
BENCHMARK(BM_DxgiChangedRect256);

}  // namespace
