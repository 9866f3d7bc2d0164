#include "kvm_capture_win.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvm_base.h"
#include "kvm_frame_dib_gdi.h"
#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"
#include "kvm_sim_gdi.h"
#include "kvm_test_system.h"

namespace {

// ---- Frame pacing.

TEST(KvmPacing, DeadlineReached) {
  EXPECT_TRUE(DeadlineReached(0, 0));
  EXPECT_TRUE(DeadlineReached(123, 0));  // 0 is due at once, whatever the time
  EXPECT_FALSE(DeadlineReached(99, 100));
  EXPECT_TRUE(DeadlineReached(100, 100));
  EXPECT_TRUE(DeadlineReached(UINT64_MAX, UINT64_MAX - 1));
  EXPECT_FALSE(DeadlineReached(1, UINT64_MAX));  // unsigned comparison
}

TEST(KvmPacing, NextDeadlineSteps) {
  struct Case {
    int32_t fps;
    uint64_t base, now, next;
  } cases[] = {
      {3, 1000, 1100, 1334},  {3, 1000, 2000, 2000},  // late: start again from now
      {30, 1000, 1000, 1034}, {60, 1000, 1000, 1017}, {999, 1000, 1000, 1002},
      {1000, 1000, 1000, 1001}, {5000, 1000, 1000, 1001}, {INT32_MAX, 5, 5, 6},
      {1, 0, 0, 1000},        {0, 1000, 1100, 1100},  {-5, 1000, 1100, 1100},
      {INT32_MIN, 1000, 7, 7}, {30, 1000, 1034, 1034}, {30, 1000, 1035, 1035},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextDeadline(c.fps, c.base, c.now), c.next)
        << "fps " << c.fps << " base " << c.base << " now " << c.now;
  }
}

TEST(KvmPacing, MsUntilDeadlineNeverExceedsMaxWait) {
  struct Case {
    uint32_t maxWait;
    uint64_t now, deadline;
    uint32_t wait;
  } cases[] = {
      {50, 100, 130, 30}, {50, 100, 500, 50}, {50, 100, 100, 0}, {50, 100, 0, 0},
      {50, 200, 100, 0},  {0, 100, 130, 0},   {50, 0, UINT64_MAX, 50},
      {UINT32_MAX, 0, uint64_t(UINT32_MAX) + 10, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsUntilDeadline(c.maxWait, c.now, c.deadline), c.wait)
        << c.maxWait << " " << c.now << " " << c.deadline;
  }
}

// ---- GDI capture.

const char* const kSwitches[] = {"VIMBRIX_GDI_32BIT", "VIMBRIX_GDI_CAPTUREBLT",
                                 "VIMBRIX_GDI_FAST_SCALE"};

// A simulated desktop with display and GDI installed, fresh unit state and no switches set.
class GdiCaptureTest : public testing::Test {
 protected:
  GdiCaptureTest() : display(desk), gdi(desk), scope(Platform()) {
    for (const char* name : kSwitches) KvmUnsetEnv(name);
    KvmMonitorUnit().Reset();
    KvmCaptureUnit().Reset();
  }
  ~GdiCaptureTest() override {
    ReleaseGdiSurface();
    KvmCaptureUnit().Reset();
    KvmMonitorUnit().Reset();
    for (const char* name : kSwitches) KvmUnsetEnv(name);
  }

  TKvmPlatform Platform() {
    TKvmPlatform p;
    p.Clock = &desk.clock;
    p.Display = &display;
    p.Gdi = &gdi;
    return p;
  }

  void Select(int32_t index) {
    std::string err;
    ASSERT_TRUE(SelectMonitor(index, err)) << err;
  }

  // Gives every pixel of `r` its own colour, from its position.
  void PaintPattern(const TKvmSimRect& r) {
    for (int32_t y = 0; y < r.Height; ++y)
      for (int32_t x = 0; x < r.Width; ++x)
        desk.SetPixel(r.Left + x, r.Top + y, uint8_t(x * 7 + y), uint8_t(y * 13 + 1),
                      uint8_t(x ^ y));
  }

  // Coarse pattern for large areas: blocks of 16 x 9 in varied colours, and the four
  // corners in colours of their own.
  void PaintBlocks(const TKvmSimRect& r) {
    for (int32_t y = 0; y < r.Height; y += 9)
      for (int32_t x = 0; x < r.Width; x += 16)
        desk.Fill({r.Left + x, r.Top + y, 16, 9}, uint8_t(x / 16 * 37), uint8_t(y / 9 * 11),
                  uint8_t((x + y) * 3));
    desk.SetPixel(r.Left, r.Top, 1, 2, 3);
    desk.SetPixel(r.Left + r.Width - 1, r.Top, 4, 5, 6);
    desk.SetPixel(r.Left, r.Top + r.Height - 1, 7, 8, 9);
    desk.SetPixel(r.Left + r.Width - 1, r.Top + r.Height - 1, 10, 11, 12);
  }

  // What a frame of `r` at source size must hold: B, G, R per pixel, rows back to back.
  std::vector<uint8_t> ExpectedBgr(const TKvmSimRect& r) {
    std::vector<uint8_t> bgra = desk.ReadBgra(r), out;
    for (size_t i = 0; i < bgra.size(); i += 4) out.insert(out.end(), &bgra[i], &bgra[i] + 3);
    return out;
  }

  static std::vector<uint8_t> Bytes(const TRgbFrame& f) {
    return std::vector<uint8_t>(f.Pixels.data(), f.Pixels.data() + f.Pixels.size());
  }

  void ExpectReleased() {
    EXPECT_EQ(gdi.ScreenDcs(), 0u);
    EXPECT_EQ(gdi.MemoryDcs(), 0u);
    EXPECT_EQ(gdi.Dibs(), 0u);
    const TKvmGdiSurface& s = KvmCaptureUnit().GdiSurface;
    EXPECT_TRUE(!s.ScreenDC && !s.MemoryDC && !s.Dib && !s.OldBitmap && !s.Bits && !s.Width &&
                !s.Height && !s.Stride);
  }

  TKvmSimDesktop desk;
  TKvmSimDisplay display;
  TKvmSimGdi gdi;
  TKvmPlatformScope scope;
  TRgbFrame frame;
};

// Same-size captures of monitors left of and above the primary, at 24 and 32 bits, with the
// stride rule seen on narrow widths: the frame equals the painted pixels byte for byte.
TEST_F(GdiCaptureTest, SameSizeFramesMatchThePaintedPixels) {
  struct Case {
    TKvmSimRect rect;
    bool use32;
    int32_t stride;
  } cases[] = {
      {{-5, -3, 5, 3}, false, 16},  {{-5, -3, 5, 3}, true, 20},
      {{-1, -40, 1, 4}, false, 4},  {{-1, -40, 1, 4}, true, 4},
      {{-640, -480, 640, 480}, false, 1920}, {{-7, 1080, 7, 2}, false, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rect.Width << "x" << c.rect.Height << " 32-bit "
                                    << c.use32);
    ReleaseGdiSurface();
    KvmCaptureUnit().Reset();
    if (c.use32) KvmSetEnv("VIMBRIX_GDI_32BIT", "1");
    else KvmUnsetEnv("VIMBRIX_GDI_32BIT");
    uint64_t handle = desk.AddMonitor(c.rect);
    PaintPattern(c.rect);
    Select(int32_t(desk.Monitors().size()));  // the monitor just added

    ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
    EXPECT_EQ(frame.Width, c.rect.Width);
    EXPECT_EQ(frame.Height, c.rect.Height);
    EXPECT_EQ(frame.Bgr, 1);
    EXPECT_EQ(Bytes(frame), ExpectedBgr(c.rect));

    const TKvmGdiSurface& s = KvmCaptureUnit().GdiSurface;
    EXPECT_EQ(s.Stride, c.stride);
    TKvmDibHeader h;
    uint8_t* bits;
    int32_t stride;
    ASSERT_TRUE(gdi.DibInfo(s.Dib, h, bits, stride));
    EXPECT_EQ(h.BitCount, c.use32 ? 32 : 24);
    EXPECT_EQ(h.Height, -c.rect.Height);  // top-down
    EXPECT_EQ(stride, s.Stride);
    EXPECT_EQ(bits, s.Bits);
    TKvmSimGdi::TBlit blit = gdi.LastBlit();
    EXPECT_FALSE(blit.Stretch);
    EXPECT_EQ(blit.SrcX, c.rect.Left);
    EXPECT_EQ(blit.SrcY, c.rect.Top);
    EXPECT_EQ(blit.Rop, uint32_t(KvmRopSourceCopy));
    desk.RemoveMonitor(handle);
  }
}

TEST_F(GdiCaptureTest, WholeDesktopWithNegativeOrigin) {
  desk.AddMonitor({-1280, -200, 1280, 1024});
  PaintBlocks({-1280, -200, 3200, 1280});
  Select(0);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  ASSERT_EQ(frame.Width, 3200);
  ASSERT_EQ(frame.Height, 1280);
  EXPECT_EQ(Bytes(frame), ExpectedBgr({-1280, -200, 3200, 1280}));
  EXPECT_EQ(KvmCaptureUnit().GdiSurface.Stride, 9600);
}

TEST_F(GdiCaptureTest, FullHdTargetIsOneBitBltWithStride5760) {
  PaintBlocks({0, 0, 1920, 1080});
  Select(1);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(KvmCaptureUnit().GdiSurface.Stride, 5760);
  EXPECT_EQ(desk.Calls("BitBlt"), 1u);
  EXPECT_EQ(desk.Calls("StretchBlt"), 0u);
  EXPECT_EQ(Bytes(frame), ExpectedBgr({0, 0, 1920, 1080}));
  // The simulated service cannot draw into the frame: its own DIB, converted once.
  EXPECT_TRUE(KvmCaptureUnit().GdiNoFrameDib);
  EXPECT_NE(KvmCaptureUnit().GdiSurface.Bits, frame.Pixels.data());
}

// Each frame shows the screen as it is now (the drawing reaches the DIB before conversion).
TEST_F(GdiCaptureTest, ConsecutiveFramesFollowThePainting) {
  Select(1);
  desk.Fill({0, 0, 1920, 1080}, 10, 20, 30);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  TRgbFrame first = frame;  // shares the pixels until the next write
  desk.Fill({256, 256, 256, 256}, 200, 100, 50);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(Bytes(frame), ExpectedBgr({0, 0, 1920, 1080}));
  EXPECT_NE(Bytes(first), Bytes(frame));
  const uint8_t* p = first.Pixels.data() + (size_t(300) * 1920 + 300) * 3;
  EXPECT_EQ(p[0], 30);  // the earlier frame kept its image
}

TEST_F(GdiCaptureTest, SurfaceIsKeptWhileTheSizeStays) {
  Select(1);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  const TKvmGdiSurface first = KvmCaptureUnit().GdiSurface;
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(KvmCaptureUnit().GdiSurface.Dib, first.Dib);
  EXPECT_EQ(desk.Calls("CreateDIBSection"), 1u);
  EXPECT_EQ(desk.Calls("GetDC"), 1u);

  // Another size: the whole surface is made again and the old one released.
  ASSERT_TRUE(CaptureGdi(1280, 720, frame));
  const TKvmGdiSurface& s = KvmCaptureUnit().GdiSurface;
  EXPECT_NE(s.Dib, first.Dib);
  EXPECT_NE(s.ScreenDC, first.ScreenDC);
  EXPECT_EQ(s.Width, 1280);
  EXPECT_EQ(s.Height, 720);
  EXPECT_EQ(desk.Calls("GetDC"), 2u);
  EXPECT_EQ(gdi.ScreenDcs(), 1u);
  EXPECT_EQ(gdi.MemoryDcs(), 1u);
  EXPECT_EQ(gdi.Dibs(), 1u);

  ReleaseGdiSurface();
  ExpectReleased();
  ReleaseGdiSurface();  // nothing held: nothing happens
  ExpectReleased();
}

// Every creation step and both drawing steps failing: false, everything made so far
// released, and the next frame starts from scratch and succeeds.
TEST_F(GdiCaptureTest, EveryFailingStepReleasesTheSurface) {
  struct Case {
    const char* op;
    int32_t maxW, maxH;
  } cases[] = {
      {"GetDC", 32768, 32768},       {"CreateCompatibleDC", 32768, 32768},
      {"CreateDIBSection", 32768, 32768}, {"CreateDIBSection.NoBits", 32768, 32768},
      {"SelectObject", 32768, 32768}, {"SelectObject.Error", 32768, 32768},
      {"BitBlt", 32768, 32768},      {"StretchBlt", 960, 540},
      {"GdiFlush", 32768, 32768},    {"GdiFlush", 960, 540},
  };
  desk.AddMonitor({-800, 0, 800, 600});
  PaintBlocks({-800, 0, 2720, 1080});
  Select(0);
  const std::vector<uint8_t> expected = ExpectedBgr({-800, 0, 2720, 1080});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ReleaseGdiSurface();
    desk.FailNext(c.op);
    EXPECT_FALSE(CaptureGdi(c.maxW, c.maxH, frame));
    ExpectReleased();
    ASSERT_TRUE(CaptureGdi(c.maxW, c.maxH, frame));
    if (c.maxW == 32768) EXPECT_EQ(Bytes(frame), expected);
    else EXPECT_EQ(frame.Width, 960);
  }
  // A failure on a kept surface releases it as well.
  desk.FailNext("BitBlt");
  EXPECT_FALSE(CaptureGdi(32768, 32768, frame));
  ExpectReleased();
}

TEST_F(GdiCaptureTest, InvalidTargetTouchesNoGdi) {
  uint64_t second = desk.AddMonitor({1920, 0, 1280, 1024});
  Select(2);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  const TKvmGdiSurface kept = KvmCaptureUnit().GdiSurface;
  uint64_t blits = desk.Calls("BitBlt");

  desk.RemoveMonitor(second);
  desk.clock.Advance(1000);
  EXPECT_FALSE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(desk.Calls("BitBlt"), blits);
  EXPECT_EQ(desk.Calls("GetDC"), 1u);
  EXPECT_EQ(KvmCaptureUnit().GdiSurface.Dib, kept.Dib);  // untouched, not released
  EXPECT_EQ(gdi.Dibs(), 1u);
}

// Shrinking scales the whole target with one StretchBlt; halftone averages each area,
// colour-on-colour keeps one pixel of it.
TEST_F(GdiCaptureTest, StretchedCaptureByScaleMode) {
  // An 8 x 4 monitor in a one-pixel checkerboard of black and white, shrunk to 4 x 2.
  desk.AddMonitor({-8, -4, 8, 4});
  for (int32_t y = -4; y < 0; ++y)
    for (int32_t x = -8; x < 0; ++x) {
      uint8_t v = (x + y) % 2 == 0 ? 0 : 255;
      desk.SetPixel(x, y, v, v, v);
    }
  struct Case {
    const char* fastScale;
    bool use32;
    uint8_t value;
    TKvmStretchMode mode;
  } cases[] = {
      {nullptr, false, 128, TKvmStretchMode::Halftone},
      {"0", true, 128, TKvmStretchMode::Halftone},
      {"1", false, 0, TKvmStretchMode::ColorOnColor},
      {"1", true, 0, TKvmStretchMode::ColorOnColor},
  };
  Select(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fastScale ? c.fastScale : "unset") << " " << c.use32);
    ReleaseGdiSurface();
    KvmCaptureUnit().Reset();
    if (c.fastScale) KvmSetEnv("VIMBRIX_GDI_FAST_SCALE", c.fastScale);
    else KvmUnsetEnv("VIMBRIX_GDI_FAST_SCALE");
    if (c.use32) KvmSetEnv("VIMBRIX_GDI_32BIT", "1");
    else KvmUnsetEnv("VIMBRIX_GDI_32BIT");
    ASSERT_TRUE(CaptureGdi(4, 100, frame));
    ASSERT_EQ(frame.Width, 4);
    ASSERT_EQ(frame.Height, 2);
    EXPECT_EQ(Bytes(frame), std::vector<uint8_t>(4 * 2 * 3, c.value));
    TKvmSimGdi::TBlit blit = gdi.LastBlit();
    EXPECT_TRUE(blit.Stretch);
    EXPECT_EQ(blit.Mode, c.mode);
    EXPECT_TRUE(blit.Mode == TKvmStretchMode::ColorOnColor || blit.BrushOriginSet);
    EXPECT_EQ(blit.SrcX, -8);
    EXPECT_EQ(blit.SrcY, -4);
    EXPECT_EQ(blit.SrcW, 8);
    EXPECT_EQ(blit.SrcH, 4);
  }
}

TEST_F(GdiCaptureTest, FullHdShrunkTo720p) {
  // Quadrants whose edges fall on whole 3 x 3 source areas (2 x 2 destination pixels), so
  // the averaged result is exact.
  desk.Fill({0, 0, 960, 540}, 255, 0, 0);
  desk.Fill({960, 0, 960, 540}, 0, 255, 0);
  desk.Fill({0, 540, 960, 540}, 0, 0, 255);
  desk.Fill({960, 540, 960, 540}, 9, 99, 199);
  Select(1);
  ASSERT_TRUE(CaptureGdi(1280, 720, frame));
  ASSERT_EQ(frame.Width, 1280);
  ASSERT_EQ(frame.Height, 720);
  EXPECT_EQ(desk.Calls("StretchBlt"), 1u);
  EXPECT_EQ(desk.Calls("BitBlt"), 0u);
  auto pixel = [&](int x, int y) {
    const uint8_t* p = frame.Pixels.data() + (size_t(y) * 1280 + x) * 3;
    return std::vector<uint8_t>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(pixel(639, 359), (std::vector<uint8_t>{0, 0, 255}));
  EXPECT_EQ(pixel(640, 0), (std::vector<uint8_t>{0, 255, 0}));
  EXPECT_EQ(pixel(0, 360), (std::vector<uint8_t>{255, 0, 0}));
  EXPECT_EQ(pixel(1279, 719), (std::vector<uint8_t>{199, 99, 9}));
}

// On only at exactly "1"; read once, at the first capture.
TEST_F(GdiCaptureTest, SwitchesAreReadOnceAndOnlyAtExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false},
               {" 1", false}, {"1 ", false}, {"2", false}, {nullptr, false}};
  Select(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ReleaseGdiSurface();
    KvmCaptureUnit().Reset();
    for (const char* name : kSwitches) {
      if (c.value) KvmSetEnv(name, c.value);
      else KvmUnsetEnv(name);
    }
    ASSERT_TRUE(CaptureGdi(32768, 32768, frame));  // the very first frame honours them
    const TKvmCaptureUnit& u = KvmCaptureUnit();
    EXPECT_TRUE(u.GdiOptionsLoaded);
    EXPECT_EQ(u.GdiUse32Bit, c.on);
    EXPECT_EQ(u.GdiCaptureBlt, c.on);
    EXPECT_EQ(u.GdiFastScale, c.on);
    EXPECT_EQ(u.GdiSurface.Stride, c.on ? 7680 : 5760);
    EXPECT_EQ(gdi.LastBlit().Rop,
              c.on ? uint32_t(KvmRopSourceCopy | KvmRopCaptureLayered) : uint32_t(KvmRopSourceCopy));
  }

  // Changing the environment later has no effect, even across a new surface.
  for (const char* name : kSwitches) KvmSetEnv(name, "1");
  ASSERT_TRUE(CaptureGdi(1280, 720, frame));
  EXPECT_FALSE(KvmCaptureUnit().GdiUse32Bit);
  EXPECT_EQ(KvmCaptureUnit().GdiSurface.Stride, 3840);
  EXPECT_EQ(gdi.LastBlit().Rop, uint32_t(KvmRopSourceCopy));
  EXPECT_EQ(gdi.LastBlit().Mode, TKvmStretchMode::Halftone);
}

TEST_F(GdiCaptureTest, SizeBeyondTheLimitsRaisesTheLimitError) {
  desk.AddMonitor({1920, 0, 40000, 100});
  Select(2);
  try {
    CaptureGdi(32768, 32768, frame);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Desktop 40000x100 exceeds capture limits (32768 px per side / 67108864 pixels "
                 "total). Rebuild for x64 or explicitly lower --max-width/--max-height.");
    EXPECT_STREQ(ExceptionClassName(e), "Exception");
  }
  EXPECT_EQ(desk.Calls("GetDC"), 0u);
  // A lower maximum scales it down instead.
  ASSERT_TRUE(CaptureGdi(32767, 32768, frame));
  EXPECT_EQ(frame.Width, 32767);
  EXPECT_EQ(frame.Height, 82);
}

// ---- DIBs over frame memory.

class FrameDibTest : public GdiCaptureTest {
 protected:
  FrameDibTest() : frameGdi(gdi), frameScope(WithFrameDibs()) {
    desk.AddMonitor(kRect);
    Select(2);
  }
  ~FrameDibTest() override { ReleaseGdiSurface(); }

  TKvmPlatform WithFrameDibs() {
    TKvmPlatform p = Platform();
    p.Gdi = &frameGdi;
    return p;
  }

  static constexpr TKvmSimRect kRect{1920, 0, 64, 32};  // rows of 192 bytes: no padding
  TKvmFrameDibGdi frameGdi;
  TKvmPlatformScope frameScope;
};

// The DIB draws straight into the frame, and keeps drawing into the same bytes frame after
// frame while nobody else holds them.
TEST_F(FrameDibTest, TheDibIsTheFrameAndStaysWhileTheFrameIsOnlyOurs) {
  desk.Fill(kRect, 1, 2, 3);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_FALSE(KvmCaptureUnit().GdiNoFrameDib);
  EXPECT_EQ(frameGdi.OverMemory(), frame.Pixels.data());
  desk.Fill({1930, 5, 8, 8}, 9, 8, 7);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(Bytes(frame), ExpectedBgr(kRect));
  EXPECT_EQ(frameGdi.OverMemory(), frame.Pixels.data());
  EXPECT_EQ(desk.Calls("CreateDIBSection"), 1u);
}

// A frame handed off whole (moved to the consumer, which then lets it go): the DIB still
// exists until the next capture, so its bytes must stay alive with it.
TEST_F(FrameDibTest, BytesOfAHandedOffFrameLiveAsLongAsTheDib) {
  desk.Fill(kRect, 40, 50, 60);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  const std::vector<uint8_t> image = Bytes(frame);
  TRgbFrame handed = std::move(frame);
  ASSERT_FALSE(handed.Pixels.Exclusive()) << "the DIB's bytes are the consumer's alone";
  handed = TRgbFrame();  // the consumer is done with it
  EXPECT_TRUE(frameGdi.Intact());

  frame = TRgbFrame();
  desk.Fill(kRect, 70, 80, 90);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(Bytes(frame), ExpectedBgr(kRect));
  EXPECT_NE(Bytes(frame), image);
  EXPECT_EQ(frameGdi.OverDibs(), 1u);
  EXPECT_EQ(frameGdi.OverMemory(), frame.Pixels.data());
  EXPECT_EQ(frameGdi.readBack_, 1u);  // the old DIB went while its bytes were still there
}

// A copy shared with a consumer keeps its image: the next capture draws elsewhere, and the
// consumer may drop its copy at any time afterwards.
TEST_F(FrameDibTest, ASharedFrameKeepsItsImageAndTheDibMoves) {
  desk.Fill(kRect, 11, 12, 13);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  TRgbFrame copy = frame;
  const std::vector<uint8_t> image = Bytes(copy);
  desk.Fill(kRect, 21, 22, 23);
  ASSERT_TRUE(CaptureGdi(32768, 32768, frame));
  EXPECT_EQ(Bytes(copy), image);
  EXPECT_EQ(Bytes(frame), ExpectedBgr(kRect));
  EXPECT_FALSE(frame.Pixels.SharesWith(copy.Pixels));
  EXPECT_EQ(frameGdi.OverMemory(), frame.Pixels.data());
  copy = TRgbFrame();
  EXPECT_TRUE(frameGdi.Intact());
  EXPECT_EQ(desk.Calls("GetDC"), 1u);  // the contexts stayed; only the DIB was made again

  // Released: the surface lets go of the frame's bytes.
  ReleaseGdiSurface();
  EXPECT_EQ(frameGdi.OverDibs(), 0u);
  EXPECT_TRUE(frame.Pixels.Exclusive());
}

}  // namespace
