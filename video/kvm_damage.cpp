#include "kvm_damage.h"

#include <algorithm>
#include <cstring>

#include "kvm_base.h"

namespace {

// Bytes a frame of this size must hold, in 64 bits.
int64_t ExpectedBytes(const TRgbFrame& frame) {
  return static_cast<int64_t>(frame.Width) * frame.Height * 3;
}

bool HoldsExactly(const TRgbFrame& frame) {
  return static_cast<int64_t>(frame.Pixels.size()) == ExpectedBytes(frame);
}

}  // namespace

bool RgbRegionChanged(const TRgbFrame& a, const TRgbFrame& b, int32_t x, int32_t y, int32_t w,
                      int32_t h) {
  if (a.Bgr != b.Bgr || a.Width != b.Width || a.Height != b.Height) return true;
  if (a.Pixels.size() != b.Pixels.size()) return true;
  if (!FrameSizeWithinLimits(a.Width, a.Height) || !HoldsExactly(a)) return true;
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return true;
  if (static_cast<int64_t>(x) + w > a.Width || static_cast<int64_t>(y) + h > a.Height) return true;

  const uint8_t* pa = a.Pixels.data();
  const uint8_t* pb = b.Pixels.data();
  if (pa == pb) return false;  // one shared buffer: equal without reading it

  const size_t stride = static_cast<size_t>(a.Width) * 3;
  const size_t first = (static_cast<size_t>(y) * a.Width + x) * 3;
  const size_t rowBytes = static_cast<size_t>(w) * 3;
  if (w == a.Width) {
    // Full-width rows are back to back: one block compare over the whole span.
    return std::memcmp(pa + first, pb + first, rowBytes * static_cast<size_t>(h)) != 0;
  }
  for (int32_t row = 0; row < h; ++row) {
    const size_t at = first + static_cast<size_t>(row) * stride;
    if (std::memcmp(pa + at, pb + at, rowBytes) != 0) return true;
  }
  return false;
}

void CopyRgbFrame(const TRgbFrame& src, TRgbFrame& dst) {
  if (!HoldsExactly(src)) throw Exception("Tampon source RGB incomplet.");
  // Kept before dst is written, since src and dst may be one frame.
  const TRgbFrame snap = src;
  if (!AllocRgbFrame(dst, snap.Width, snap.Height)) throw Exception("Invalid capture dimensions.");
  dst.Bgr = snap.Bgr;
  if (!snap.Pixels.empty()) {
    std::memcpy(dst.Pixels.MutableData(), snap.Pixels.data(), snap.Pixels.size());
  }
}

void UpdatePartialCache(const TRgbFrame& src, TRgbFrame& cache, const TKvmRegions& regions) {
  if (src.Width < 1 || src.Height < 1 || !HoldsExactly(src)) {
    throw Exception("Invalid RGB source for the partial cache.");
  }
  if (cache.Bgr != src.Bgr || cache.Width != src.Width || cache.Height != src.Height ||
      cache.Pixels.size() != src.Pixels.size()) {
    CopyRgbFrame(src, cache);
    return;
  }
  for (const TKvmRegion& r : regions) {
    if (r.X < 0 || r.Y < 0 || r.Width < 1 || r.Height < 1 ||
        static_cast<int64_t>(r.X) + r.Width > src.Width ||
        static_cast<int64_t>(r.Y) + r.Height > src.Height) {
      throw Exception("Region RGB hors limites.");
    }
  }
  if (regions.empty() || &src == &cache) return;
  uint8_t* out = cache.Pixels.MutableData();
  const uint8_t* in = src.Pixels.data();
  const size_t stride = static_cast<size_t>(src.Width) * 3;
  for (const TKvmRegion& r : regions) {
    const size_t rowBytes = static_cast<size_t>(r.Width) * 3;
    for (int32_t row = r.Y; row < r.Y + r.Height; ++row) {
      const size_t at = static_cast<size_t>(row) * stride + static_cast<size_t>(r.X) * 3;
      std::memcpy(out + at, in + at, rowBytes);
    }
  }
}

void ExpandDirtyByGroups(TKvmDirtyMap& dirty, const TKvmGroupMap& groups) {
  if (dirty.size() != groups.size()) return;
  const int64_t n = static_cast<int64_t>(dirty.size());
  std::vector<uint8_t> groupHit(dirty.size(), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (dirty[i] && groups[i] >= 0 && groups[i] < n) groupHit[groups[i]] = 1;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (groups[i] >= 0 && groups[i] < n && groupHit[groups[i]]) dirty[i] = 1;
  }
}

bool BuildDirtyRegions(const TKvmDirtyMap& dirty, int32_t cols, int32_t rows, int32_t width,
                       int32_t height, TKvmRegions& regions, int32_t maxSpan) {
  regions.clear();
  if (width < 1 || height < 1 || width > KvmMaxFrameSide || height > KvmMaxFrameSide) return false;
  if (cols < 1 || rows < 1) return false;
  if (cols != (width + KvmTileSize - 1) / KvmTileSize ||
      rows != (height + KvmTileSize - 1) / KvmTileSize) {
    return false;
  }
  if (static_cast<int64_t>(cols) * rows != static_cast<int64_t>(dirty.size())) return false;
  if (static_cast<int64_t>(width) * height > KvmMaxFramePixels) return false;

  const int32_t span = maxSpan < 1 ? 1 : (maxSpan > 2 ? 2 : maxSpan);
  bool any = false;
  for (uint8_t d : dirty) {
    if (d) {
      any = true;
      break;
    }
  }
  if (!any) return true;

  std::vector<uint8_t> visited(dirty.size(), 0);
  auto open = [&](int32_t col, int32_t row) {
    const size_t i = static_cast<size_t>(row) * cols + col;
    return dirty[i] && !visited[i];
  };
  for (int32_t row = 0; row < rows; ++row) {
    for (int32_t col = 0; col < cols; ++col) {
      if (!open(col, row)) continue;
      int32_t tw = 1;
      while (tw < span && col + tw < cols && open(col + tw, row)) ++tw;
      int32_t th = 1;
      while (th < span && row + th < rows) {
        bool whole = true;
        for (int32_t c = col; c < col + tw; ++c) whole = whole && open(c, row + th);
        if (!whole) break;
        ++th;
      }
      for (int32_t r = row; r < row + th; ++r) {
        for (int32_t c = col; c < col + tw; ++c) visited[static_cast<size_t>(r) * cols + c] = 1;
      }
      TKvmRegion region;
      region.TileX = col;
      region.TileY = row;
      region.TilesW = tw;
      region.TilesH = th;
      region.X = col * KvmTileSize;
      region.Y = row * KvmTileSize;
      region.Width = std::min(tw * KvmTileSize, width - region.X);
      region.Height = std::min(th * KvmTileSize, height - region.Y);
      region.FirstTile = row * cols + col;
      regions.push_back(region);
    }
  }
  return true;
}
