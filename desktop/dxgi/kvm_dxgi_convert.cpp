#include "kvm_dxgi_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "kvm_frame.h"

static_assert(std::endian::native == std::endian::little,
              "the pixel packing below reads BGRA pixels as little-endian words");

namespace {

// Every logical pixel's cache offset is linear in x and y: origin + x * sx + y * sy pixels.
struct Walk {
  int64_t origin = 0, sx = 1, sy = 0;
};

Walk MakeWalk(int32_t w, int32_t h, int32_t code) {
  const int64_t W = w, H = h;
  switch (code) {
    case 1: return {(H - 1) * W, -W, 1};          // (y, H - 1 - x)
    case 2: return {(H - 1) * W + W - 1, -1, -W};  // (W - 1 - x, H - 1 - y)
    case 3: return {W - 1, W, -1};                 // (W - 1 - y, x)
    default: return {0, 1, W};                     // (x, y)
  }
}

uint32_t Load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The red, green, blue bytes of a BGRA word as the low three bytes of a word.
uint32_t ToRgb(uint32_t bgra) { return __builtin_bswap32(bgra) >> 8; }

void Store3(uint8_t* dst, uint32_t rgb) {
  dst[0] = uint8_t(rgb);
  dst[1] = uint8_t(rgb >> 8);
  dst[2] = uint8_t(rgb >> 16);
}

// n BGRA pixels of a row read right to left to n RGB pixels, as KvmPack32To24 with
// EKvmPackOrder::Swap does left to right: `last` is the row's last pixel.
void ConvertRowReversed(const uint8_t* last, uint8_t* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4, last -= 16, dst += 12) {
    uint32_t q0 = ToRgb(Load(last)), q1 = ToRgb(Load(last - 4));
    uint32_t q2 = ToRgb(Load(last - 8)), q3 = ToRgb(Load(last - 12));
    uint32_t w0 = q0 | (q1 << 24), w1 = (q1 >> 8) | (q2 << 16), w2 = (q2 >> 16) | (q3 << 8);
    std::memcpy(dst, &w0, 4);
    std::memcpy(dst + 4, &w1, 4);
    std::memcpy(dst + 8, &w2, 4);
  }
  for (; i < n; ++i, last -= 4, dst += 3) Store3(dst, ToRgb(Load(last)));
}

// One destination row gathered from the cache: pixel x reads rowBase + cols[x] (bytes).
void GatherRow(const uint8_t* rowBase, const int64_t* cols, int32_t n, uint8_t* dst) {
  int32_t x = 0;
  for (; x + 1 < n; ++x, dst += 3) {
    // Writes a fourth byte that the next pixel overwrites.
    uint32_t q = ToRgb(Load(rowBase + cols[x]));
    std::memcpy(dst, &q, 4);
  }
  if (x < n) Store3(dst, ToRgb(Load(rowBase + cols[x])));
}

}  // namespace

bool DxgiSizeOk(int64_t w, int64_t h) {
  return w >= 1 && h >= 1 && w <= KvmDxgiMaxSide && h <= KvmDxgiMaxSide &&
         uint64_t(w) * uint64_t(h) <= KvmDxgiMaxPixels;
}

int32_t DxgiRotationCode(int32_t rotation) {
  switch (rotation) {
    case KvmDuplRotation90: return 1;
    case KvmDuplRotation180: return 2;
    case KvmDuplRotation270: return 3;
    default: return 0;
  }
}

void DxgiLogicalSize(int32_t w, int32_t h, int32_t code, int32_t* lw, int32_t* lh) {
  bool turned = code == 1 || code == 3;
  *lw = turned ? h : w;
  *lh = turned ? w : h;
}

bool DxgiRectInside(const TKvmDuplRect& r, int64_t w, int64_t h) {
  return 0 <= r.Left && r.Left < r.Right && r.Right <= w && 0 <= r.Top && r.Top < r.Bottom &&
         r.Bottom <= h;
}

TKvmDxgiTap DxgiBilinearTap(uint64_t i, uint64_t s, uint64_t d) {
  uint64_t p = (2 * i + 1) * s * 32768 / d;  // the destination pixel's centre in source pixels
  p = std::max<uint64_t>(p, 32768) - 32768;  // relative to source pixel centres
  p = std::min<uint64_t>(p, (s - 1) * 65536);
  TKvmDxgiTap tap;
  tap.I0 = uint32_t(p >> 16);
  tap.I1 = uint64_t(tap.I0) + 1 < s ? tap.I0 + 1 : tap.I0;
  tap.F = uint32_t(p & 0xFFFF);
  return tap;
}

void DxgiConvertStraight(const uint8_t* bgra, int32_t w, int32_t h, uint8_t* rgb) {
  // Rows are back to back on both sides: one run over the whole image.
  KvmPack32To24(bgra, rgb, int64_t(w) * h, EKvmPackOrder::Swap);
}

void DxgiConvertRotated(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb) {
  if (code == 0) return DxgiConvertStraight(bgra, w, h, rgb);
  if (code == 2) {
    // A half turn reads the rows bottom to top, each right to left.
    for (int64_t y = 0; y < h; ++y)
      ConvertRowReversed(bgra + ((h - 1 - y) * int64_t(w) + w - 1) * 4, rgb + y * w * 3, w);
    return;
  }
  int32_t lw, lh;
  DxgiLogicalSize(w, h, code, &lw, &lh);
  const Walk walk = MakeWalk(w, h, code);
  // Quarter turns read the cache column-wise; bands of 64 destination rows and spans of 256
  // columns keep the cache lines in use within the processor's first-level cache.
  std::vector<int64_t> cols(static_cast<size_t>(lw));
  for (int32_t x = 0; x < lw; ++x) cols[size_t(x)] = x * walk.sx * 4;
  constexpr int32_t kBand = 64, kSpan = 256;
  for (int32_t y0 = 0; y0 < lh; y0 += kBand) {
    int32_t y1 = std::min(lh, y0 + kBand);
    for (int32_t x0 = 0; x0 < lw; x0 += kSpan) {
      int32_t n = std::min(lw, x0 + kSpan) - x0;
      for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* base = bgra + (walk.origin + y * walk.sy) * 4;
        uint8_t* dst = rgb + (int64_t(y) * lw + x0) * 3;
        if (x0 + n < lw) {
          // Not the row's last span: the fourth byte of the last pixel lands on the next
          // span's first pixel, which is written later.
          for (int32_t x = x0; x < x0 + n; ++x, dst += 3) {
            uint32_t q = ToRgb(Load(base + cols[size_t(x)]));
            std::memcpy(dst, &q, 4);
          }
        } else {
          GatherRow(base, cols.data() + x0, n, dst);
        }
      }
    }
  }
}

void DxgiConvertNearest(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb,
                        int32_t dstW, int32_t dstH) {
  int32_t lw, lh;
  DxgiLogicalSize(w, h, code, &lw, &lh);
  const Walk walk = MakeWalk(w, h, code);
  std::vector<int64_t> cols(static_cast<size_t>(dstW));
  for (int32_t x = 0; x < dstW; ++x)
    cols[size_t(x)] = int64_t(uint64_t(x) * uint64_t(lw) / uint64_t(dstW)) * walk.sx * 4;
  for (int32_t y = 0; y < dstH; ++y) {
    int64_t ly = int64_t(uint64_t(y) * uint64_t(lh) / uint64_t(dstH));
    GatherRow(bgra + (walk.origin + ly * walk.sy) * 4, cols.data(), dstW,
              rgb + int64_t(y) * dstW * 3);
  }
}

void DxgiConvertBilinear(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb,
                         int32_t dstW, int32_t dstH) {
  int32_t lw, lh;
  DxgiLogicalSize(w, h, code, &lw, &lh);
  const Walk walk = MakeWalk(w, h, code);
  // Columns once per conversion: byte offsets of both taps and the weight.
  struct Col {
    int64_t off0, off1;
    uint32_t f;
  };
  std::vector<Col> cols(static_cast<size_t>(dstW));
  for (int32_t x = 0; x < dstW; ++x) {
    TKvmDxgiTap t = DxgiBilinearTap(uint64_t(x), uint64_t(lw), uint64_t(dstW));
    cols[size_t(x)] = {int64_t(t.I0) * walk.sx * 4, int64_t(t.I1) * walk.sx * 4, t.F};
  }
  for (int32_t y = 0; y < dstH; ++y) {
    // Rows once per row.
    TKvmDxgiTap t = DxgiBilinearTap(uint64_t(y), uint64_t(lh), uint64_t(dstH));
    const uint8_t* row0 = bgra + (walk.origin + int64_t(t.I0) * walk.sy) * 4;
    const uint8_t* row1 = bgra + (walk.origin + int64_t(t.I1) * walk.sy) * 4;
    const uint64_t fy = t.F, gy = 65536 - fy;
    uint8_t* dst = rgb + int64_t(y) * dstW * 3;
    for (int32_t x = 0; x < dstW; ++x, dst += 3) {
      const Col& c = cols[size_t(x)];
      const uint32_t fx = c.f, gx = 65536 - fx;
      const uint8_t* a = row0 + c.off0;
      const uint8_t* b = row0 + c.off1;
      const uint8_t* e = row1 + c.off0;
      const uint8_t* g = row1 + c.off1;
      // The horizontal blends fit 32 bits (255 x 65536); the vertical one needs 64.
      auto blend = [&](int k) {
        const uint32_t top = a[k] * gx + b[k] * fx;
        const uint32_t bottom = e[k] * gx + g[k] * fx;
        return uint8_t((top * gy + bottom * fy + (uint64_t(1) << 31)) >> 32);
      };
      dst[0] = blend(2);  // red
      dst[1] = blend(1);  // green
      dst[2] = blend(0);  // blue
    }
  }
}

void DxgiConvertImage(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, bool fastScale,
                      uint8_t* rgb, int32_t dstW, int32_t dstH) {
  int32_t lw, lh;
  DxgiLogicalSize(w, h, code, &lw, &lh);
  if (lw == dstW && lh == dstH)
    DxgiConvertRotated(bgra, w, h, code, rgb);
  else if (fastScale)
    DxgiConvertNearest(bgra, w, h, code, rgb, dstW, dstH);
  else
    DxgiConvertBilinear(bgra, w, h, code, rgb, dstW, dstH);
}

bool DxgiConvertRects(const uint8_t* bgra, int32_t w, int32_t h, const TKvmDuplRect* rects,
                      size_t count, uint8_t* rgb) {
  return DxgiConvertRectsInto(bgra, w, h, rects, count, rgb, size_t(w) * 3);
}

void DxgiConvertStraightInto(const uint8_t* bgra, int32_t w, int32_t h, uint8_t* rgb,
                             size_t stride) {
  if (stride == size_t(w) * 3) return DxgiConvertStraight(bgra, w, h, rgb);
  for (int64_t y = 0; y < h; ++y)
    KvmPack32To24(bgra + y * w * 4, rgb + size_t(y) * stride, w, EKvmPackOrder::Swap);
}

bool DxgiConvertRectsInto(const uint8_t* bgra, int32_t w, int32_t h, const TKvmDuplRect* rects,
                          size_t count, uint8_t* rgb, size_t stride) {
  for (size_t i = 0; i < count; ++i)
    if (!DxgiRectInside(rects[i], w, h)) return false;
  for (size_t i = 0; i < count; ++i) {
    const TKvmDuplRect& r = rects[i];
    for (int64_t y = r.Top; y < r.Bottom; ++y)
      KvmPack32To24(bgra + (y * w + r.Left) * 4, rgb + size_t(y) * stride + size_t(r.Left) * 3,
                    r.Right - r.Left, EKvmPackOrder::Swap);
  }
  return true;
}
