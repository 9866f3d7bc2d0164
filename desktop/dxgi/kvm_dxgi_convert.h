// kvm_dxgi_convert: the duplication module's conversion of a BGRA desktop image to packed RGB.
//
// The source is the cached desktop image: W x H pixels, rows top to bottom and back to back,
// bytes blue, green, red, alpha (alpha ignored). It is in the output's scan-out orientation;
// the rotation code turns it into the logical image the user sees:
//
//   code  logical size  logical (x, y) reads cache pixel
//   0     W x H         (x, y)
//   1     H x W         (y, H - 1 - x)
//   2     W x H         (W - 1 - x, H - 1 - y)
//   3     H x W         (W - 1 - y, x)
//
// The destination is dstW x dstH pixels of red, green, blue, rows back to back. Scaling is
// either nearest sampling (no centring) or bilinear filtering in 16.16 fixed point with
// 64-bit products, rounded half up, so that every implementation gives the same bytes.
//
// Contracts shared by every function here: sizes are 1..32768 per side and at most
// 67,108,864 pixels (the caller checks); the source holds W x H x 4 bytes and the
// destination dstW x dstH x 3. Pure functions, no state: any thread.
#pragma once

#include <cstdint>

#include "kvm_platform_duplication.h"

// The module's limits.
inline constexpr int32_t KvmDxgiMaxSide = 32768;
inline constexpr uint64_t KvmDxgiMaxPixels = 67108864;

// True when w and h are 1..32768 and w x h is at most 67,108,864.
bool DxgiSizeOk(int64_t w, int64_t h);

// The rotation code of an output rotation: 90 degrees -> 1, 180 -> 2, 270 -> 3, else 0.
int32_t DxgiRotationCode(int32_t rotation);

// The logical size of a W x H image under a rotation code.
void DxgiLogicalSize(int32_t w, int32_t h, int32_t code, int32_t* lw, int32_t* lh);

// True when 0 <= left < right <= w and 0 <= top < bottom <= h.
bool DxgiRectInside(const TKvmDuplRect& r, int64_t w, int64_t h);

// One bilinear tap along an axis of logical length s for destination index i of d: the two
// source indices and the weight of the second, in 1/65536.
struct TKvmDxgiTap {
  uint32_t I0 = 0, I1 = 0, F = 0;
};
TKvmDxgiTap DxgiBilinearTap(uint64_t i, uint64_t s, uint64_t d);

// Straight conversion at native size, rotation code 0.
void DxgiConvertStraight(const uint8_t* bgra, int32_t w, int32_t h, uint8_t* rgb);

// Conversion through the rotation table at the logical size (dst = logical W x H).
void DxgiConvertRotated(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb);

// Nearest sampling: destination (x, y) takes logical (x LW / dstW, y LH / dstH), floored.
void DxgiConvertNearest(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb,
                        int32_t dstW, int32_t dstH);

// Bilinear filtering with the taps of DxgiBilinearTap on both axes.
void DxgiConvertBilinear(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, uint8_t* rgb,
                         int32_t dstW, int32_t dstH);

// The whole image: straight or through the rotation table when the logical size is the
// destination size, else nearest with fastScale, else bilinear.
void DxgiConvertImage(const uint8_t* bgra, int32_t w, int32_t h, int32_t code, bool fastScale,
                      uint8_t* rgb, int32_t dstW, int32_t dstH);

// Only the given rectangles, at native size without rotation (dst is W x H); an empty list
// converts nothing. Returns false, converting nothing, when a rectangle is empty or reaches
// outside W x H.
bool DxgiConvertRects(const uint8_t* bgra, int32_t w, int32_t h, const TKvmDuplRect* rects,
                      size_t count, uint8_t* rgb);

// The two straight conversions into a destination whose rows are `stride` (at least W x 3)
// bytes apart: the whole image, or only the given rectangles as DxgiConvertRects does.
void DxgiConvertStraightInto(const uint8_t* bgra, int32_t w, int32_t h, uint8_t* rgb,
                             size_t stride);
bool DxgiConvertRectsInto(const uint8_t* bgra, int32_t w, int32_t h, const TKvmDuplRect* rects,
                          size_t count, uint8_t* rgb, size_t stride);
