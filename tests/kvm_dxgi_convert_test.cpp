// The duplication module's conversion of BGRA desktop images to RGB: rotation table, straight,
// nearest and bilinear conversion, changed rectangles. Expected bytes are computed here from
// the definitions (by hand for small images, by a naive per-pixel reference for larger ones).
#include "kvm_dxgi_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A W x H BGRA image whose pixel number i (row-major) has blue 10i+1, green 10i+2, red 10i+3.
Bytes Numbered(int w, int h) {
  Bytes img(size_t(w) * h * 4);
  for (int i = 0; i < w * h; ++i) {
    img[size_t(i) * 4 + 0] = uint8_t(10 * i + 1);
    img[size_t(i) * 4 + 1] = uint8_t(10 * i + 2);
    img[size_t(i) * 4 + 2] = uint8_t(10 * i + 3);
    img[size_t(i) * 4 + 3] = 0xEE;
  }
  return img;
}

// The RGB bytes of the numbered pixels listed.
Bytes RgbOfNumbers(const std::vector<int>& ids) {
  Bytes out;
  for (int i : ids) {
    out.push_back(uint8_t(10 * i + 3));
    out.push_back(uint8_t(10 * i + 2));
    out.push_back(uint8_t(10 * i + 1));
  }
  return out;
}

Bytes Random(int w, int h, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes img(size_t(w) * h * 4);
  for (auto& b : img) b = uint8_t(gen());
  return img;
}

// The cache pixel that logical (x, y) reads, straight from the rotation table.
void TablePixel(int w, int h, int code, int x, int y, int* px, int* py) {
  switch (code) {
    case 1: *px = y, *py = h - 1 - x; break;
    case 2: *px = w - 1 - x, *py = h - 1 - y; break;
    case 3: *px = w - 1 - y, *py = x; break;
    default: *px = x, *py = y; break;
  }
}

uint8_t Channel(const Bytes& img, int w, int h, int code, int x, int y, int rgbIndex) {
  int px, py;
  TablePixel(w, h, code, x, y, &px, &py);
  return img[(size_t(py) * w + px) * 4 + size_t(2 - rgbIndex)];
}

// Bilinear reference: the four weights multiplied out (equal to the nested form), exact in
// 128 bits, rounded half up.
Bytes ReferenceBilinear(const Bytes& img, int w, int h, int code, int dw, int dh) {
  int lw = (code % 2) ? h : w, lh = (code % 2) ? w : h;
  auto tap = [](uint64_t i, uint64_t s, uint64_t d, uint64_t* i0, uint64_t* i1, uint64_t* f) {
    int64_t p = int64_t((2 * i + 1) * s * 32768 / d) - 32768;
    if (p < 0) p = 0;
    if (uint64_t(p) > (s - 1) * 65536) p = int64_t((s - 1) * 65536);
    *i0 = uint64_t(p) / 65536;
    *i1 = *i0 + 1 < s ? *i0 + 1 : *i0;
    *f = uint64_t(p) % 65536;
  };
  Bytes out(size_t(dw) * dh * 3);
  for (int y = 0; y < dh; ++y) {
    uint64_t y0, y1, fy;
    tap(uint64_t(y), uint64_t(lh), uint64_t(dh), &y0, &y1, &fy);
    for (int x = 0; x < dw; ++x) {
      uint64_t x0, x1, fx;
      tap(uint64_t(x), uint64_t(lw), uint64_t(dw), &x0, &x1, &fx);
      for (int c = 0; c < 3; ++c) {
        unsigned __int128 sum =
            (unsigned __int128)Channel(img, w, h, code, int(x0), int(y0), c) * (65536 - fx) * (65536 - fy) +
            (unsigned __int128)Channel(img, w, h, code, int(x1), int(y0), c) * fx * (65536 - fy) +
            (unsigned __int128)Channel(img, w, h, code, int(x0), int(y1), c) * (65536 - fx) * fy +
            (unsigned __int128)Channel(img, w, h, code, int(x1), int(y1), c) * fx * fy;
        out[(size_t(y) * dw + x) * 3 + c] = uint8_t((sum + (uint64_t(1) << 31)) >> 32);
      }
    }
  }
  return out;
}

Bytes ReferenceNearest(const Bytes& img, int w, int h, int code, int dw, int dh) {
  int lw = (code % 2) ? h : w, lh = (code % 2) ? w : h;
  Bytes out(size_t(dw) * dh * 3);
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < 3; ++c)
        out[(size_t(y) * dw + x) * 3 + c] =
            Channel(img, w, h, code, int(int64_t(x) * lw / dw), int(int64_t(y) * lh / dh), c);
  return out;
}

TEST(DxgiConvertTest, RotationCodesAndLogicalSizes) {
  const struct { int32_t rotation, code; } codes[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {-1, 0}};
  for (const auto& c : codes) EXPECT_EQ(DxgiRotationCode(c.rotation), c.code) << c.rotation;
  int32_t lw, lh;
  DxgiLogicalSize(1920, 1080, 1, &lw, &lh);
  EXPECT_EQ(lw, 1080);
  EXPECT_EQ(lh, 1920);
  DxgiLogicalSize(1920, 1080, 2, &lw, &lh);
  EXPECT_EQ(lw, 1920);
  EXPECT_EQ(lh, 1080);
}

TEST(DxgiConvertTest, RotationTableOnANumberedImage) {
  // Cache 3 x 2, pixels numbered 0 1 2 / 3 4 5; the expected logical images by hand.
  const Bytes img = Numbered(3, 2);
  const struct { int code, lw, lh; std::vector<int> ids; } cases[] = {
      {0, 3, 2, {0, 1, 2, 3, 4, 5}},
      {1, 2, 3, {3, 0, 4, 1, 5, 2}},
      {2, 3, 2, {5, 4, 3, 2, 1, 0}},
      {3, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    Bytes out(size_t(c.lw) * c.lh * 3, 0xAA);
    DxgiConvertImage(img.data(), 3, 2, c.code, false, out.data(), c.lw, c.lh);
    EXPECT_EQ(out, RgbOfNumbers(c.ids)) << "code " << c.code;
  }
}

TEST(DxgiConvertTest, QuarterTurnOfAFullHdTextureStartsAtTheBottomLeft) {
  // Code 1 on a 1920 x 1080 texture: logical 1080 x 1920, destination (0, 0) reads (0, 1079).
  Bytes img(size_t(1920) * 1080 * 4, 0);
  uint8_t* p = &img[(size_t(1079) * 1920 + 0) * 4];
  p[0] = 7, p[1] = 8, p[2] = 9;
  Bytes out(size_t(1080) * 1920 * 3, 0xAA);
  DxgiConvertImage(img.data(), 1920, 1080, 1, false, out.data(), 1080, 1920);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(out[3], 0);  // destination (1, 0) reads (0, 1078), black
}

TEST(DxgiConvertTest, RotationsMatchTheTableAcrossBandsAndSpans) {
  // Larger than the conversion's bands (64 rows) and spans (256 columns), odd sizes.
  const int w = 301, h = 77;
  const Bytes img = Random(w, h, 1);
  for (int code = 0; code < 4; ++code) {
    int lw = code % 2 ? h : w, lh = code % 2 ? w : h;
    Bytes out(size_t(lw) * lh * 3, 0xAA);
    DxgiConvertRotated(img.data(), w, h, code, out.data());
    Bytes expect(out.size());
    for (int y = 0; y < lh; ++y)
      for (int x = 0; x < lw; ++x)
        for (int c = 0; c < 3; ++c)
          expect[(size_t(y) * lw + x) * 3 + c] = Channel(img, w, h, code, x, y, c);
    EXPECT_EQ(out, expect) << "code " << code;
  }
}

TEST(DxgiConvertTest, StraightConversionSwapsToRgbAndIgnoresAlpha) {
  // 7 pixels: one group of four and a tail of three; 39: two runs of 16 (the vector path
  // where the processor has one), a group of four and a tail of three.
  for (int32_t n : {7, 39}) {
    const Bytes img = Numbered(n, 1);
    Bytes out(size_t(n) * 3 + 4, 0xAA);
    DxgiConvertStraight(img.data(), n, 1, out.data());
    std::vector<int> numbers;
    for (int i = 0; i < n; ++i) numbers.push_back(i);
    Bytes expect = RgbOfNumbers(numbers);
    expect.insert(expect.end(), 4, 0xAA);  // nothing written past the image
    EXPECT_EQ(out, expect) << n;
  }
}

TEST(DxgiConvertTest, NearestSamplesWithoutCentring) {
  // 5 x 3 to 3 x 2: columns 0, 1, 3 (x * 5 / 3) and rows 0, 1 (y * 3 / 2).
  Bytes out(3 * 2 * 3);
  const Bytes img = Numbered(5, 3);
  DxgiConvertNearest(img.data(), 5, 3, 0, out.data(), 3, 2);
  EXPECT_EQ(out, RgbOfNumbers({0, 1, 3, 5, 6, 8}));
  // Half turn of 4 x 2 to 2 x 1: logical (0, 0) and (2, 0) are cache (3, 1) and (1, 1).
  const Bytes img2 = Numbered(4, 2);
  Bytes out2(2 * 3);
  DxgiConvertNearest(img2.data(), 4, 2, 2, out2.data(), 2, 1);
  EXPECT_EQ(out2, RgbOfNumbers({7, 5}));
}

TEST(DxgiConvertTest, NearestMatchesReferenceWithRotations) {
  const int w = 37, h = 23;
  const Bytes img = Random(w, h, 2);
  const struct { int dw, dh; } sizes[] = {{11, 7}, {50, 29}, {23, 37}, {1, 1}};
  for (int code = 0; code < 4; ++code) {
    for (const auto& s : sizes) {
      Bytes out(size_t(s.dw) * s.dh * 3);
      DxgiConvertNearest(img.data(), w, h, code, out.data(), s.dw, s.dh);
      EXPECT_EQ(out, ReferenceNearest(img, w, h, code, s.dw, s.dh))
          << "code " << code << " " << s.dw << "x" << s.dh;
    }
  }
}

TEST(DxgiConvertTest, BilinearTapsOfTheHalvingExample) {
  // 4 -> 2: centres 65536 and 196608, relative 32768 and 163840.
  TKvmDxgiTap t0 = DxgiBilinearTap(0, 4, 2), t1 = DxgiBilinearTap(1, 4, 2);
  EXPECT_EQ(t0.I0, 0u);
  EXPECT_EQ(t0.I1, 1u);
  EXPECT_EQ(t0.F, 32768u);
  EXPECT_EQ(t1.I0, 2u);
  EXPECT_EQ(t1.I1, 3u);
  EXPECT_EQ(t1.F, 32768u);
  // The last index clamps: the second tap never leaves the image.
  TKvmDxgiTap last = DxgiBilinearTap(2, 2, 3);
  EXPECT_EQ(last.I0, 1u);
  EXPECT_EQ(last.I1, 1u);
  EXPECT_EQ(last.F, 0u);
}

TEST(DxgiConvertTest, BilinearSmallCasesByHand) {
  // 1 x 1 to 3 x 3 repeats the pixel exactly.
  const Bytes one = Numbered(1, 1);
  Bytes out(9 * 3);
  DxgiConvertBilinear(one.data(), 1, 1, 0, out.data(), 3, 3);
  EXPECT_EQ(out, RgbOfNumbers({0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // 4 x 1 to 2 x 1 blends columns 0+1 and 2+3 half and half (rounded half up).
  Bytes four(16, 0);
  const uint8_t reds[4] = {10, 21, 100, 255};
  for (int i = 0; i < 4; ++i) four[size_t(i) * 4 + 2] = reds[i];
  Bytes half(6);
  DxgiConvertBilinear(four.data(), 4, 1, 0, half.data(), 2, 1);
  EXPECT_EQ(half, (Bytes{16, 0, 0, 178, 0, 0}));  // 15.5 -> 16, 177.5 -> 178

  // 2 x 1 (0 and 255) to 3 x 1: 0, then the exact middle 127.5 -> 128, then 255.
  Bytes two(8, 0);
  two[6] = 255;
  Bytes three(9);
  DxgiConvertBilinear(two.data(), 2, 1, 0, three.data(), 3, 1);
  EXPECT_EQ(three, (Bytes{0, 0, 0, 128, 0, 0, 255, 0, 0}));
}

TEST(DxgiConvertTest, BilinearMatchesReferenceAtNonIntegerRatios) {
  const int w = 41, h = 29;
  const Bytes img = Random(w, h, 3);
  const struct { int dw, dh; } sizes[] = {{17, 13}, {64, 45}, {29, 41}, {3, 100}};
  for (int code = 0; code < 4; ++code) {
    for (const auto& s : sizes) {
      Bytes out(size_t(s.dw) * s.dh * 3);
      DxgiConvertBilinear(img.data(), w, h, code, out.data(), s.dw, s.dh);
      EXPECT_EQ(out, ReferenceBilinear(img, w, h, code, s.dw, s.dh))
          << "code " << code << " " << s.dw << "x" << s.dh;
    }
  }
}

TEST(DxgiConvertTest, ImageConversionPicksTheMethod) {
  const int w = 9, h = 5;
  const Bytes img = Random(w, h, 4);
  Bytes fast(6 * 4 * 3), smooth(6 * 4 * 3);
  DxgiConvertImage(img.data(), w, h, 0, true, fast.data(), 6, 4);
  DxgiConvertImage(img.data(), w, h, 0, false, smooth.data(), 6, 4);
  EXPECT_EQ(fast, ReferenceNearest(img, w, h, 0, 6, 4));
  EXPECT_EQ(smooth, ReferenceBilinear(img, w, h, 0, 6, 4));
  // At the logical size both give the straight image, whatever the switch.
  Bytes same(size_t(h) * w * 3);
  DxgiConvertImage(img.data(), w, h, 3, true, same.data(), h, w);
  EXPECT_EQ(same, ReferenceNearest(img, w, h, 3, h, w));
}

TEST(DxgiConvertTest, ChangedRectanglesConvertOnlyInside) {
  const int w = 10, h = 6;
  const Bytes img = Random(w, h, 5);
  Bytes out(size_t(w) * h * 3, 0xAA);
  // Widths 5 and 1 end inside a row: a write past a rectangle would show as a changed byte.
  const TKvmDuplRect rects[] = {{1, 1, 6, 3}, {9, 0, 10, 6}, {7, 4, 8, 5}};
  ASSERT_TRUE(DxgiConvertRects(img.data(), w, h, rects, 3, out.data()));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool inside = false;
      for (const auto& r : rects)
        inside = inside || (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom);
      for (int c = 0; c < 3; ++c) {
        uint8_t want = inside ? Channel(img, w, h, 0, x, y, c) : 0xAA;
        ASSERT_EQ(out[(size_t(y) * w + x) * 3 + c], want) << x << "," << y;
      }
    }
  }
}

TEST(DxgiConvertTest, BadChangedRectanglesConvertNothing) {
  const int w = 8, h = 4;
  const Bytes img = Random(w, h, 6);
  const TKvmDuplRect bad[] = {
      {2, 0, 2, 1},   // empty: right equals left
      {0, 1, 1, 1},   // empty: bottom equals top
      {5, 0, 9, 1},   // beyond W
      {0, 3, 1, 5},   // beyond H
      {-1, 0, 1, 1},  // negative left
      {3, 2, 1, 3},   // reversed
  };
  for (const auto& r : bad) {
    Bytes out(size_t(w) * h * 3, 0xAA);
    const TKvmDuplRect list[] = {{0, 0, 2, 2}, r};
    EXPECT_FALSE(DxgiConvertRects(img.data(), w, h, list, 2, out.data()))
        << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
    EXPECT_EQ(out, Bytes(out.size(), 0xAA));
  }
  Bytes out(size_t(w) * h * 3, 0xAA);
  EXPECT_TRUE(DxgiConvertRects(img.data(), w, h, nullptr, 0, out.data()));
  EXPECT_EQ(out, Bytes(out.size(), 0xAA));
}

TEST(DxgiConvertTest, SizeLimits) {
  const struct { int64_t w, h; bool ok; } cases[] = {
      {1, 1, true},          {32768, 2048, true}, {32768, 2049, false}, {0, 5, false},
      {5, 0, false},         {32769, 1, false},   {1, 32769, false},    {-1, -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DxgiSizeOk(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

}  // namespace
