#include "kvm_coords.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(KvmCoords, ScreenToNormalizedTable) {
  struct Case {
    TKvmRect r;
    int32_t x, y;
    bool inside;
    uint16_t nx, ny;
  } cases[] = {
      {{0, 0, 1920, 1080}, 0, 0, true, 0, 0},
      {{0, 0, 1920, 1080}, 1919, 1079, true, 65535, 65535},
      {{0, 0, 1920, 1080}, 1, 1, true, 34, 60},
      {{0, 0, 1920, 1080}, 1920, 5, false, 0, 0},  // right edge is outside
      {{0, 0, 1920, 1080}, 5, 1080, false, 0, 0},
      {{0, 0, 1920, 1080}, -1, 5, false, 0, 0},
      {{-1280, -200, 1280, 1024}, -1280, -200, true, 0, 0},
      {{-1280, -200, 1280, 1024}, -1, 823, true, 65535, 65535},
      {{-1280, -200, 1280, 1024}, 0, 0, false, 0, 0},
      {{7, 9, 1, 1}, 7, 9, true, 0, 0},  // one pixel: always 0
      {{7, 9, 1, 1}, 8, 9, false, 0, 0},
      {{0, 0, 0, 1080}, 0, 0, false, 0, 0},  // invalid rectangle
      {{0, 0, 100, -1}, 0, 0, false, 0, 0},
      // Right edge beyond 2^31: the inside test must not wrap.
      {{INT32_MAX - 10, 0, 100, 10}, INT32_MAX, 0, true, uint16_t(10 * 65535 / 99), 0},
      {{INT32_MAX - 10, 0, 100, 10}, INT32_MIN, 0, false, 0, 0},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, -2, -2, true, 65535, 65535},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, -1, -2, false, 0, 0},
  };
  for (const auto& c : cases) {
    uint16_t nx = 1, ny = 1;
    SCOPED_TRACE(testing::Message() << c.r.Left << "," << c.r.Top << " " << c.r.Width << "x"
                                    << c.r.Height << " at " << c.x << "," << c.y);
    EXPECT_EQ(ScreenToNormalized(c.r, c.x, c.y, nx, ny), c.inside);
    EXPECT_EQ(nx, c.nx);
    EXPECT_EQ(ny, c.ny);
  }
}

TEST(KvmCoords, NormalizedToScreenTable) {
  struct Case {
    TKvmRect r;
    uint16_t nx, ny;
    bool ok;
    int32_t x, y;
  } cases[] = {
      {{0, 0, 1920, 1080}, 32768, 0, true, 959, 0},
      {{0, 0, 1920, 1080}, 34, 65535, true, 0, 1079},
      {{100, -50, 1920, 1080}, 65535, 65535, true, 2019, 1029},
      {{-1280, -200, 1280, 1024}, 0, 0, true, -1280, -200},
      {{5, 5, 1, 1}, 65535, 65535, true, 5, 5},
      {{0, 0, 0, 10}, 1, 1, false, 0, 0},
      {{0, 0, 10, -3}, 1, 1, false, 0, 0},
      // (Width - 1) x 65535 does not fit 32 bits: the product must be 64-bit.
      {{0, 0, INT32_MAX, 1}, 65535, 0, true, INT32_MAX - 1, 0},
      {{0, 0, INT32_MAX, 1}, 32768, 0, true, int32_t(int64_t(INT32_MAX - 1) * 32768 / 65535), 0},
      {{INT32_MIN, 0, INT32_MAX, 1}, 65535, 0, true, -2, 0},
      // A rectangle reaching past 2^31 clamps instead of wrapping negative.
      {{INT32_MAX - 10, 0, 100, 1}, 65535, 0, true, INT32_MAX, 0},
      {{INT32_MAX - 10, 0, 100, 1}, 0, 0, true, INT32_MAX - 10, 0},
  };
  for (const auto& c : cases) {
    int32_t x = 7, y = 7;
    SCOPED_TRACE(testing::Message() << c.r.Left << "," << c.r.Top << " " << c.r.Width << "x"
                                    << c.r.Height << " n " << c.nx << "," << c.ny);
    EXPECT_EQ(NormalizedToScreen(c.r, c.nx, c.ny, x, y), c.ok);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

// Pixel -> normalized -> pixel lands on the pixel or the one before (truncation both ways),
// the first and last pixels exactly, and the normalized values grow with the pixel.
TEST(KvmCoords, RoundTripStaysWithinOnePixel) {
  const TKvmRect rects[] = {{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}, {3, 4, 2, 3},
                            {-7, 0, 65536, 1}, {0, 0, 5, 1}};
  for (const TKvmRect& r : rects) {
    uint16_t prev = 0;
    for (int64_t k = 0; k < r.Width; ++k) {
      int32_t x = int32_t(r.Left + k);
      uint16_t nx, ny;
      ASSERT_TRUE(ScreenToNormalized(r, x, r.Top, nx, ny));
      ASSERT_GE(nx, prev);
      prev = nx;
      int32_t bx, by;
      ASSERT_TRUE(NormalizedToScreen(r, nx, ny, bx, by));
      ASSERT_EQ(by, r.Top);
      ASSERT_TRUE(bx == x || bx == x - 1) << "pixel " << x << " came back as " << bx;
      if (k == 0 || k == r.Width - 1) {
        ASSERT_EQ(bx, x);
      }
    }
  }
}

}  // namespace
