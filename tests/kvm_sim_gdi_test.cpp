// The simulated GDI service is the fixture the capture tests stand on; these cases pin down
// the Windows behaviours it reproduces.
#include "kvm_sim_gdi.h"

#include <gtest/gtest.h>

#include <vector>

#include "kvm_sim_desktop.h"

namespace {

class SimGdiTest : public testing::Test {
 protected:
  SimGdiTest() : gdi(desk) {
    desk.ClearMonitors();
    desk.AddMonitor({-4, -2, 4, 4}, "", true);
    desk.AddMonitor({0, 0, 4, 2});
    for (int32_t y = -2; y < 2; ++y)
      for (int32_t x = -4; x < 4; ++x) desk.SetPixel(x, y, uint8_t(x + 10), uint8_t(y + 20), 30);
  }

  TKvmBitmapHandle MakeDib(int32_t w, int32_t h, uint16_t bits, uint8_t** mem) {
    TKvmDibHeader header;
    header.Width = w;
    header.Height = h;
    header.BitCount = bits;
    void* p = nullptr;
    TKvmBitmapHandle dib = gdi.CreateDibSection(0, header, TKvmDibColors::Rgb, &p);
    *mem = static_cast<uint8_t*>(p);
    return dib;
  }

  TKvmSimDesktop desk;
  TKvmSimGdi gdi;
};

TEST_F(SimGdiTest, DibHeaderIsChecked) {
  struct Case {
    uint32_t size;
    int32_t w, h;
    uint16_t planes, bits;
    TKvmDibCompression compression;
    bool ok;
  } cases[] = {
      {40, 4, -2, 1, 24, TKvmDibCompression::Rgb, true},
      {40, 4, 2, 1, 32, TKvmDibCompression::Rgb, true},
      {44, 4, 2, 1, 32, TKvmDibCompression::Rgb, false},
      {40, 0, 2, 1, 32, TKvmDibCompression::Rgb, false},
      {40, 4, 0, 1, 32, TKvmDibCompression::Rgb, false},
      {40, 4, 2, 2, 32, TKvmDibCompression::Rgb, false},
      {40, 4, 2, 1, 16, TKvmDibCompression::Rgb, false},
      {40, 4, 2, 1, 32, TKvmDibCompression::Other, false},
  };
  for (const auto& c : cases) {
    TKvmDibHeader h{c.size, c.w, c.h, c.planes, c.bits, c.compression};
    void* bits = reinterpret_cast<void*>(1);
    TKvmBitmapHandle dib = gdi.CreateDibSection(0, h, TKvmDibColors::Rgb, &bits);
    EXPECT_EQ(dib != 0, c.ok);
    EXPECT_EQ(bits != nullptr, c.ok);
    if (dib) {
      EXPECT_TRUE(gdi.DeleteObject(dib));
    }
  }
}

// A selected bitmap cannot be deleted; selecting the old one back (or deleting the context)
// frees it.
TEST_F(SimGdiTest, SelectedBitmapCannotBeDeleted) {
  TKvmDcHandle dc = gdi.CreateCompatibleDc(0);
  ASSERT_NE(dc, 0u);
  uint8_t* mem;
  TKvmBitmapHandle dib = MakeDib(4, -2, 24, &mem);
  TKvmBitmapHandle old = gdi.SelectBitmap(dc, dib);
  ASSERT_NE(old, 0u);
  ASSERT_NE(old, KvmGdiSelectFailed);
  TKvmDcHandle other = gdi.CreateCompatibleDc(0);
  EXPECT_EQ(gdi.SelectBitmap(other, dib), KvmGdiSelectFailed);  // one context at a time
  EXPECT_FALSE(gdi.DeleteObject(dib));
  EXPECT_EQ(gdi.SelectBitmap(dc, old), dib);
  EXPECT_TRUE(gdi.DeleteObject(dib));
  EXPECT_FALSE(gdi.DeleteObject(dib));

  TKvmBitmapHandle second = MakeDib(4, -2, 24, &mem);
  gdi.SelectBitmap(dc, second);
  EXPECT_TRUE(gdi.DeleteDc(dc));
  EXPECT_TRUE(gdi.DeleteObject(second));
  EXPECT_TRUE(gdi.DeleteDc(other));
  EXPECT_EQ(gdi.MemoryDcs(), 0u);
  EXPECT_EQ(gdi.Dibs(), 0u);
}

// Pixels reach DIB memory at Flush; a bottom-up DIB stores the top row last; the destination
// clips; the screen outside the monitors reads black.
TEST_F(SimGdiTest, BlitLandsAtFlushInRowOrder) {
  TKvmDcHandle screen = gdi.GetScreenDc();
  TKvmDcHandle dc = gdi.CreateCompatibleDc(screen);
  uint8_t* mem;
  TKvmBitmapHandle dib = MakeDib(3, 2, 32, &mem);  // bottom-up
  gdi.SelectBitmap(dc, dib);
  // 4 x 2 from (2, 0): x = 4 lies beyond the virtual screen, x = 5 beyond the 3-wide DIB.
  ASSERT_TRUE(gdi.BitBlt(dc, 0, 0, 4, 2, screen, 2, 0, KvmRopSourceCopy));
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + 24), std::vector<uint8_t>(24, 0));
  ASSERT_TRUE(gdi.Flush());
  // Memory row 0 is the bottom row: screen y = 1.
  const std::vector<uint8_t> expected = {
      30, 21, 12, 0, 30, 21, 13, 0, 0, 0, 0, 0,  // y = 1
      30, 20, 12, 0, 30, 20, 13, 0, 0, 0, 0, 0,  // y = 0
  };
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + 24), expected);

  EXPECT_FALSE(gdi.BitBlt(dc, 0, 0, 1, 1, dc, 0, 0, KvmRopSourceCopy));  // memory source
  EXPECT_FALSE(gdi.BitBlt(dc, 0, 0, 1, 1, screen, 0, 0, KvmRopCaptureLayered));
  EXPECT_FALSE(gdi.BitBlt(screen, 0, 0, 1, 1, screen, 0, 0, KvmRopSourceCopy));
  EXPECT_EQ(gdi.SelectBitmap(dc, 12345), 0u);  // unknown bitmap: refused, selection unchanged
  EXPECT_FALSE(gdi.DeleteObject(dib));          // still selected
}

}  // namespace
