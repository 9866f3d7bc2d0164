// Frame costs against their plain-memory baselines, measured in the same run:
//   BM_MemcmpFrame/W/H             memcmp of two equal W x H frames in separate buffers
//   BM_RegionChangedUnchanged/W/H  RgbRegionChanged over the whole of the same two frames
//   BM_MemcpyPacked32/W/H          memcpy of a W x H 32-bit capture buffer
//   BM_RgbFrameFromPacked32/W/H    the same buffer turned into a frame
//   BM_MemcpyScaleTarget/SW/SH/DW/DH  memcpy of a frame of the target's size (the baseline)
//   BM_ScaleRgbFrame/SW/SH/DW/DH   nearest-neighbour scaling with a reused map and target
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvm_damage.h"
#include "kvm_frame.h"

namespace {

TRgbFrame Pattern(int32_t w, int32_t h) {
  TRgbFrame f;
  AllocRgbFrame(f, w, h);
  uint8_t* p = f.Pixels.MutableData();
  for (size_t i = 0; i < f.Pixels.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return f;
}

// The same image in a buffer of its own, so no comparison can take the shared-buffer shortcut.
TRgbFrame Twin(const TRgbFrame& f) {
  TRgbFrame t = f;
  t.Pixels.MakeExclusive();
  return t;
}

void FrameArgs(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160});
}

void SetBytes(benchmark::State& state, size_t perIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(perIteration));
}

void BM_MemcmpFrame(benchmark::State& state) {
  const TRgbFrame a = Pattern(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const TRgbFrame b = Twin(a);
  for (auto _ : state) {
    int r = std::memcmp(a.Pixels.data(), b.Pixels.data(), a.Pixels.size());
    benchmark::DoNotOptimize(r);
  }
  SetBytes(state, a.Pixels.size());
}

void BM_RegionChangedUnchanged(benchmark::State& state) {
  const TRgbFrame a = Pattern(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const TRgbFrame b = Twin(a);
  for (auto _ : state) {
    bool changed = RgbRegionChanged(a, b, 0, 0, a.Width, a.Height);
    benchmark::DoNotOptimize(changed);
  }
  SetBytes(state, a.Pixels.size());
}

// The slot encoder's real pattern: every 256 x 256 tile compared on its own.
void BM_RegionChangedTilesUnchanged(benchmark::State& state) {
  const TRgbFrame a = Pattern(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const TRgbFrame b = Twin(a);
  for (auto _ : state) {
    bool changed = false;
    for (int32_t y = 0; y < a.Height; y += KvmTileSize) {
      for (int32_t x = 0; x < a.Width; x += KvmTileSize) {
        changed |= RgbRegionChanged(a, b, x, y, std::min(KvmTileSize, a.Width - x),
                                    std::min(KvmTileSize, a.Height - y));
      }
    }
    benchmark::DoNotOptimize(changed);
  }
  SetBytes(state, a.Pixels.size());
}

std::vector<uint8_t> Packed32(int32_t w, int32_t h) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13);
  return v;
}

void BM_MemcpyPacked32(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t h = static_cast<int32_t>(state.range(1));
  const std::vector<uint8_t> src = Packed32(w, h);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_RgbFrameFromPacked32(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t h = static_cast<int32_t>(state.range(1));
  const std::vector<uint8_t> src = Packed32(w, h);
  TRgbFrame frame;
  for (auto _ : state) {
    RgbFrameFromPacked32(src.data(), static_cast<uint32_t>(src.size()), w * 4, w, h, frame);
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_MemcpyScaleTarget(benchmark::State& state) {
  const TRgbFrame src = Pattern(static_cast<int32_t>(state.range(2)), static_cast<int32_t>(state.range(3)));
  std::vector<uint8_t> dst(src.Pixels.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.Pixels.data(), dst.size());
    benchmark::ClobberMemory();
  }
  SetBytes(state, dst.size());
}

void ScaleArgs(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080, 1440, 810})->Args({1920, 1080, 960, 540});
}

void BM_ScaleRgbFrame(benchmark::State& state) {
  const TRgbFrame src = Pattern(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  const int32_t dw = static_cast<int32_t>(state.range(2));
  const int32_t dh = static_cast<int32_t>(state.range(3));
  TRgbFrame dst;
  TKvmScaleMap map;
  for (auto _ : state) {
    ScaleRgbFrame(src, dw, dh, dst, map);
    benchmark::ClobberMemory();
  }
  SetBytes(state, static_cast<size_t>(dw) * dh * 3);
}

}  // namespace

BENCHMARK(BM_MemcmpFrame)->Apply(FrameArgs);
BENCHMARK(BM_RegionChangedUnchanged)->Apply(FrameArgs);
BENCHMARK(BM_RegionChangedTilesUnchanged)->Apply(FrameArgs);
BENCHMARK(BM_MemcpyPacked32)->Apply(FrameArgs);
BENCHMARK(BM_RgbFrameFromPacked32)->Apply(FrameArgs);
BENCHMARK(BM_MemcpyScaleTarget)->Apply(ScaleArgs);
BENCHMARK(BM_ScaleRgbFrame)->Apply(ScaleArgs);
