// The cursor reader of kvm_input_win: shape capture, cache and grace period.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "kvm_input_win.h"
#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_sim_cursor.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"

namespace {

class CursorTest : public testing::Test {
 protected:
  CursorTest() : display(desk), cursor(desk), scope(Platform()) {
    KvmInputUnit().Reset();
    KvmMonitorUnit().Reset();
    std::string err;
    EXPECT_TRUE(SelectMonitor(0, err));  // the whole 1920x1080 desktop
    arrow = cursor.AddCursor(KvmSimSolidCursor(32, 32, 255, 0, 0));
    cursor.SetCurrent(arrow);
    desk.SetPointer(1919, 0);
  }
  ~CursorTest() override {
    KvmInputUnit().Reset();
    KvmMonitorUnit().Reset();
  }

  TKvmPlatform Platform() {
    TKvmPlatform p;
    p.Clock = &desk.clock;
    p.Display = &display;
    p.Cursor = &cursor;
    return p;
  }

  // A one-pixel cursor drawn as `black` on black and `white` on white (B, G, R).
  uint64_t Pixel(std::array<uint8_t, 3> black, std::array<uint8_t, 3> white) {
    TKvmSimCursorImage img;
    img.Width = img.Height = 1;
    img.OnBlack.assign(black.begin(), black.end());
    img.OnWhite.assign(white.begin(), white.end());
    return cursor.AddCursor(img);
  }

  struct Report {
    bool shown;
    uint16_t nx, ny;
    TKvmCursorShape shape;
  };
  Report Query() {
    Report r;
    r.shown = QueryCursorState(r.nx, r.ny, r.shape);
    return r;
  }

  void ExpectReleased() {
    EXPECT_EQ(cursor.LiveBitmaps(), 0u);
    EXPECT_EQ(cursor.LiveSurfaces(), 0u);
  }

  TKvmSimDesktop desk;
  TKvmSimDisplay display;
  TKvmSimCursor cursor;
  TKvmPlatformScope scope;
  uint64_t arrow = 0;
};

std::string Bgra(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(CursorTest, PixelsFromTheDifferenceBetweenBlackAndWhite) {
  struct Case {
    const char* name;
    std::array<uint8_t, 3> black, white;
    std::string bgra;
  } cases[] = {
      {"same on both: opaque", {10, 20, 30}, {10, 20, 30}, Bgra({10, 20, 30, 255})},
      {"0 on black, 255 on white: transparent", {0, 0, 0}, {255, 255, 255}, Bgra({0, 0, 0, 0})},
      {"inverting: opaque black", {255, 255, 255}, {0, 0, 0}, Bgra({0, 0, 0, 255})},
      {"D = -192 is not inverting", {64, 64, 64}, {0, 0, 0}, Bgra({64, 64, 64, 255})},
      {"D = -193 is inverting", {65, 64, 64}, {0, 0, 0}, Bgra({0, 0, 0, 255})},
      {"half covered", {128, 128, 128}, {255, 255, 255}, Bgra({128, 128, 128, 128})},
      {"colour clamped to alpha", {200, 10, 10}, {255, 255, 255}, Bgra({74, 10, 10, 74})},
      {"D = 2 truncates to T = 0", {100, 100, 100}, {101, 101, 100}, Bgra({100, 100, 100, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmCursorShape shape;
    ASSERT_TRUE(CaptureCursorShape(Pixel(c.black, c.white), shape));
    EXPECT_EQ(shape.Pixels, c.bgra);
    EXPECT_EQ(shape.Hash, CursorShapeHash(shape));
    ExpectReleased();
  }
}

TEST_F(CursorTest, ShapeCarriesSizeHotSpotAndHash) {
  TKvmSimCursorImage img = KvmSimSolidCursor(3, 2, 1, 2, 3);
  img.HotX = 2;
  img.HotY = 1;
  img.NegativeHeight = true;  // a top-down bitmap stores its height negated
  TKvmCursorShape shape;
  ASSERT_TRUE(CaptureCursorShape(cursor.AddCursor(img), shape));
  EXPECT_EQ(shape.Width, 3);
  EXPECT_EQ(shape.Height, 2);
  EXPECT_EQ(shape.HotX, 2);
  EXPECT_EQ(shape.HotY, 1);
  EXPECT_EQ(shape.Pixels.size(), 3u * 2 * 4);
  EXPECT_NE(shape.Hash, 0u);
  EXPECT_TRUE(CursorShapeValid(shape));
}

TEST_F(CursorTest, MonochromeCursorIsHalfItsMaskHigh) {
  TKvmSimCursorImage img = KvmSimSolidCursor(32, 32, 0, 0, 0);
  img.Monochrome = true;  // mask 32 x 64
  TKvmCursorShape shape;
  ASSERT_TRUE(CaptureCursorShape(cursor.AddCursor(img), shape));
  EXPECT_EQ(shape.Width, 32);
  EXPECT_EQ(shape.Height, 32);
  ExpectReleased();
}

TEST_F(CursorTest, HashIsFnv1aOverHeaderAndPixelsAndNeverZero) {
  TKvmCursorShape shape;
  shape.Width = 2;
  shape.Height = 3;
  shape.HotX = 1;
  shape.Pixels = Bgra({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(CursorShapeHash(shape), 1214034802u);
  // These bytes make the FNV-1a sum exactly 0.
  shape.Width = 1;
  shape.Height = 1;
  shape.HotX = 4;
  shape.Pixels = Bgra({111, 95, 77, 62});
  EXPECT_EQ(CursorShapeHash(shape), 1u);
}

TEST_F(CursorTest, UnusableCursorsAreRefusedAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<uint64_t(TKvmSimCursor&)> make;
  } cases[] = {
      {"handle 0", [](auto&) { return uint64_t(0); }},
      {"unknown handle", [](auto&) { return uint64_t(0x999); }},
      {"257 wide", [](auto& c) { return c.AddCursor(KvmSimSolidCursor(257, 32, 0, 0, 0)); }},
      {"257 high", [](auto& c) { return c.AddCursor(KvmSimSolidCursor(32, 257, 0, 0, 0)); }},
      {"no bitmaps",
       [](auto& c) {
         auto img = KvmSimSolidCursor(32, 32, 0, 0, 0);
         img.NoBitmaps = true;
         return c.AddCursor(img);
       }},
      {"hot spot x = width",
       [](auto& c) {
         auto img = KvmSimSolidCursor(32, 32, 0, 0, 0);
         img.HotX = 32;
         return c.AddCursor(img);
       }},
      {"hot spot y = height",
       [](auto& c) {
         auto img = KvmSimSolidCursor(32, 32, 0, 0, 0);
         img.HotY = 32;
         return c.AddCursor(img);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmCursorShape shape;
    shape.Hash = 7;
    EXPECT_FALSE(CaptureCursorShape(c.make(cursor), shape));
    EXPECT_EQ(shape.Hash, 0u);
    EXPECT_TRUE(shape.Pixels.empty());
    ExpectReleased();
  }
  // The largest accepted shape.
  TKvmCursorShape shape;
  EXPECT_TRUE(CaptureCursorShape(cursor.AddCursor(KvmSimSolidCursor(256, 256, 0, 0, 0)), shape));
}

TEST_F(CursorTest, EveryFailingStepReleasesBitmapsAndSurfaces) {
  for (const char* op : {"GetIconInfo", "GetObject", "CreateSurface", "DrawIconEx", "GdiFlush"}) {
    SCOPED_TRACE(op);
    desk.FailNext(op);
    TKvmCursorShape shape;
    EXPECT_FALSE(CaptureCursorShape(arrow, shape));
    EXPECT_EQ(shape.Hash, 0u);
    ExpectReleased();
  }
}

// Forwards to the simulated cursor and fails the n-th call of one operation, so that the
// second surface or the second drawing can fail after the first one succeeded.
class FailNth final : public IKvmCursorApi {
 public:
  FailNth(IKvmCursorApi& inner, std::string op, int n) : in_(inner), op_(std::move(op)), n_(n) {}
  bool GetCursorInfo(TKvmCursorInfo& i) override { return in_.GetCursorInfo(i); }
  bool GetCursorPos(int32_t& x, int32_t& y) override { return in_.GetCursorPos(x, y); }
  bool GetIconInfo(uint64_t c, TKvmIconInfo& i) override { return in_.GetIconInfo(c, i); }
  bool GetBitmapSize(uint64_t b, int32_t& w, int32_t& h) override {
    return in_.GetBitmapSize(b, w, h);
  }
  void DeleteBitmap(uint64_t b) override { in_.DeleteBitmap(b); }
  bool CreateSurface(int32_t w, int32_t h, TKvmCursorSurface& s) override {
    if (Hit("CreateSurface")) return false;
    return in_.CreateSurface(w, h, s);
  }
  void FreeSurface(TKvmCursorSurface& s) override { in_.FreeSurface(s); }
  bool DrawCursor(const TKvmCursorSurface& s, uint64_t c, int32_t w, int32_t h) override {
    if (Hit("DrawIconEx")) return false;
    return in_.DrawCursor(s, c, w, h);
  }
  bool Flush() override { return in_.Flush(); }

 private:
  bool Hit(const std::string& op) { return op == op_ && --n_ == 0; }
  IKvmCursorApi& in_;
  std::string op_;
  int n_;
};

TEST_F(CursorTest, SecondSurfaceOrSecondDrawingFailingReleasesTheFirst) {
  for (const char* op : {"CreateSurface", "DrawIconEx"}) {
    SCOPED_TRACE(op);
    FailNth failing(cursor, op, 2);
    TKvmPlatform p = Platform();
    p.Cursor = &failing;
    TKvmPlatformScope local(p);
    TKvmCursorShape shape;
    EXPECT_FALSE(CaptureCursorShape(arrow, shape));
    EXPECT_EQ(shape.Hash, 0u);
    ExpectReleased();
  }
}

// --- QueryCursorState

TEST_F(CursorTest, VisiblePointerIsReportedNormalizedWithItsShape) {
  Report r = Query();
  ASSERT_TRUE(r.shown);
  EXPECT_EQ(r.nx, 65535);
  EXPECT_EQ(r.ny, 0);
  EXPECT_EQ(r.shape.Width, 32);
  EXPECT_NE(r.shape.Hash, 0u);
  EXPECT_EQ(KvmInputUnit().CachedCursorHandle, arrow);
}

TEST_F(CursorTest, ShapeIsDrawnOncePerHandle) {
  Report first = Query();
  uint64_t draws = desk.Calls("DrawIconEx");
  Report again = Query();
  EXPECT_EQ(desk.Calls("DrawIconEx"), draws);
  EXPECT_EQ(again.shape.Hash, first.shape.Hash);
  EXPECT_EQ(again.shape.Pixels, first.shape.Pixels);

  uint64_t beam = cursor.AddCursor(KvmSimSolidCursor(8, 24, 0, 255, 0));
  cursor.SetCurrent(beam);
  Report other = Query();
  EXPECT_GT(desk.Calls("DrawIconEx"), draws);
  EXPECT_EQ(other.shape.Width, 8);
  EXPECT_NE(other.shape.Hash, first.shape.Hash);
}

TEST_F(CursorTest, FailedCaptureOfANewCursorKeepsThePreviousShapeAndRetries) {
  Report first = Query();
  uint64_t beam = cursor.AddCursor(KvmSimSolidCursor(8, 24, 0, 255, 0));
  cursor.SetCurrent(beam);
  desk.FailNext("DrawIconEx");
  Report during = Query();
  ASSERT_TRUE(during.shown);
  EXPECT_EQ(during.shape.Hash, first.shape.Hash);
  EXPECT_EQ(KvmInputUnit().CachedCursorHandle, arrow);

  Report after = Query();  // tried again
  EXPECT_EQ(after.shape.Width, 8);
  EXPECT_EQ(KvmInputUnit().CachedCursorHandle, beam);
}

TEST_F(CursorTest, NoShapeEverCapturedMeansNothingShown) {
  desk.FailAlways("GetIconInfo", true);
  Report r = Query();
  EXPECT_FALSE(r.shown);
  EXPECT_EQ(r.shape.Hash, 0u);
  cursor.SetShowing(false);  // and no grace without a shape
  EXPECT_FALSE(Query().shown);
}

TEST_F(CursorTest, HiddenPointerIsReportedAtItsLastPlaceFor300Ms) {
  Report visible = Query();
  ASSERT_TRUE(visible.shown);
  cursor.SetShowing(false);
  desk.SetPointer(100, 100);  // moved while hidden: the last visible place is reported

  desk.clock.Advance(300);
  Report grace = Query();
  ASSERT_TRUE(grace.shown);
  EXPECT_EQ(grace.nx, 65535);
  EXPECT_EQ(grace.ny, 0);
  EXPECT_EQ(grace.shape.Hash, visible.shape.Hash);

  desk.clock.Advance(1);
  EXPECT_FALSE(Query().shown);
}

TEST_F(CursorTest, GraceAlsoCoversAPointerWithoutPosition) {
  Query();
  desk.FailAlways("GetCursorInfo", true);
  desk.FailAlways("GetCursorPos", true);
  desk.clock.Advance(300);
  EXPECT_TRUE(Query().shown);
  desk.clock.Advance(1);
  EXPECT_FALSE(Query().shown);
}

TEST_F(CursorTest, PointerOutsideTheTargetIsNeverReported) {
  Query();
  desk.AddMonitor({1920, 0, 1280, 1024});  // the target stays the copy selected before
  for (bool showing : {true, false}) {
    cursor.SetShowing(showing);
    desk.SetPointer(2000, 10);
    desk.clock.Advance(10);  // well within the grace
    Report r = Query();
    EXPECT_FALSE(r.shown);
    EXPECT_EQ(r.nx, 0);
    EXPECT_EQ(r.ny, 0);
  }
}

}  // namespace
