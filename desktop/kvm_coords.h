// kvm_coords: rectangles of the virtual desktop and the normalized coordinates of the wire.
//
// Pointer and cursor positions travel as 16-bit values per axis over the capture target:
// 0 is its first pixel column (row) and 65535 its last. The two conversions below are not
// exact inverses (for a width of 1920, pixel 1 gives 34, and 34 gives pixel 0); both
// truncate, and every product and edge is computed in 64 bits.
//
// Pure functions: no state, any thread.
#pragma once

#include <cstdint>

// A rectangle in virtual-desktop pixels: the primary monitor's top-left corner is (0, 0),
// other monitors may lie at negative coordinates.
struct TKvmRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

// Width > 0 and Height > 0.
bool IsValidRect(const TKvmRect& r);

// True when (x, y) lies inside `r` (which must be valid); then nx, ny are its normalized
// position: (x - Left) x 65535 / (Width - 1), 0 for a rectangle one pixel wide (alike for
// y). Outside or invalid: false with nx = ny = 0.
bool ScreenToNormalized(const TKvmRect& r, int32_t x, int32_t y, uint16_t& nx, uint16_t& ny);

// True when `r` is valid; then (x, y) is the pixel of the normalized position:
// Left + (Width - 1) x nx / 65535 (alike for y), so 0 is the first column and 65535 the
// last. A pixel beyond the 32-bit range (a rectangle reaching past 2^31) is clamped to the
// largest representable one. Invalid rectangle: false with x = y = 0.
bool NormalizedToScreen(const TKvmRect& r, uint16_t nx, uint16_t ny, int32_t& x, int32_t& y);
