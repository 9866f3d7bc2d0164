// The duplication module's desktop sessions: one child per monitor composed into a canvas of
// the virtual desktop, on the simulated desktop with monitors left of and above the primary.
#include "kvm_dxgi_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "kvm_dxgi.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_duplication.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Color {
  uint8_t r, g, b;
};

// Three monitors: A left of the primary, B the primary at (0, 0), C to the right and higher.
// Virtual rectangle (-64, -16) to (96, 48): 160 x 64.
class DxgiDesktopTest : public ::testing::Test {
 public:
  DxgiDesktopTest() {
    desk.ClearMonitors();
    a = desk.AddMonitor({-64, 0, 64, 48});
    b = desk.AddMonitor({0, 0, 64, 48}, "", true);
    c = desk.AddMonitor({64, -16, 32, 64});
    desk.Fill({-64, 0, 64, 48}, colorA.r, colorA.g, colorA.b);
    desk.Fill({0, 0, 64, 48}, colorB.r, colorB.g, colorB.b);
    desk.Fill({64, -16, 32, 64}, colorC.r, colorC.g, colorC.b);
  }
  ~DxgiDesktopTest() override {
    kvm_dxgi_close(session);
    EXPECT_EQ(dup.LiveObjects(), 0u);
    EXPECT_EQ(dup.BadReleases(), 0u);
    EXPECT_EQ(dup.BadCalls(), 0u);
    EXPECT_EQ(dup.IgnoredCopies(), 0u);
  }

  void Open() {
    char text[512] = {};
    ASSERT_EQ(kvm_dxgi_open(0, &session, text, sizeof text), 0) << text;
    ASSERT_TRUE(session->IsVirtualDesktop);
  }

  int32_t Capture(int32_t w, int32_t h) {
    width = w;
    out.assign(size_t(w) * h * 3, 0xCD);
    std::memset(err, 0, sizeof err);
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h, 0, err, sizeof err);
  }

  // The output pixel at (x, y) equals the colour.
  void ExpectPixel(int x, int y, Color c) {
    const uint8_t* p = &out[(size_t(y) * width + x) * 3];
    EXPECT_EQ(p[0], c.r) << x << "," << y;
    EXPECT_EQ(p[1], c.g) << x << "," << y;
    EXPECT_EQ(p[2], c.b) << x << "," << y;
  }

  // Every pixel of [x0, x1) x [y0, y1) equals the colour.
  void ExpectArea(int x0, int y0, int x1, int y1, Color c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const uint8_t* p = &out[(size_t(y) * width + x) * 3];
        ASSERT_TRUE(p[0] == c.r && p[1] == c.g && p[2] == c.b)
            << "at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
      }
  }

  const Color colorA{200, 10, 20}, colorB{30, 180, 40}, colorC{50, 60, 170}, black{0, 0, 0};
  TKvmSimDesktop desk;
  TKvmSimDuplication dup{desk};
  TKvmPlatformScope scope{dup.Platform()};
  uint64_t a = 0, b = 0, c = 0;
  DxgiSession* session = nullptr;
  Bytes out;
  int width = 0;
  char err[512] = {};
};

TEST_F(DxgiDesktopTest, ComposesTheVirtualDesktopAtFullSize) {
  Open();
  EXPECT_EQ(session->VirtualLeft, -64);
  EXPECT_EQ(session->VirtualTop, -16);
  EXPECT_EQ(session->VirtualRight, 96);
  EXPECT_EQ(session->VirtualBottom, 48);
  ASSERT_EQ(session->Children.size(), 3u);
  ASSERT_EQ(Capture(160, 64), 1);
  // A at (0, 16), B at (64, 16), C at (128, 0); the rest of the canvas is black.
  ExpectArea(0, 16, 64, 64, colorA);
  ExpectArea(64, 16, 128, 64, colorB);
  ExpectArea(128, 0, 160, 64, colorC);
  ExpectArea(0, 0, 128, 16, black);
}

TEST_F(DxgiDesktopTest, ChildrenLandAtTheirScaledPlaces) {
  Open();
  // Half size, 80 x 32: A (0, 8)-(32, 32), B (32, 8)-(64, 32), C (64, 0)-(80, 32).
  ASSERT_EQ(Capture(80, 32), 1);
  ExpectArea(0, 8, 32, 32, colorA);
  ExpectArea(32, 8, 64, 32, colorB);
  ExpectArea(64, 0, 80, 32, colorC);
  ExpectArea(0, 0, 64, 8, black);
  // 100 x 50: A x 0..40, y 12..50; B x 40..80; C x 80..100, y 0..50 (truncated products).
  ASSERT_EQ(Capture(100, 50), 1);
  ExpectArea(0, 12, 40, 50, colorA);
  ExpectArea(40, 12, 80, 50, colorB);
  ExpectArea(80, 0, 100, 50, colorC);
  ExpectArea(0, 0, 80, 12, black);
}

TEST(DxgiDesktopPlaceTest, PlacesFollowTheOffsetsFromTheVirtualOrigin) {
  const struct {
    int32_t vl, vt, vr, vb;
    TKvmDuplRect child;
    int32_t dstW, dstH;
    bool ok;
    TKvmDxgiPlace place;
  } cases[] = {
      // Two 1920 x 1080 monitors side by side at 1920 x 540.
      {0, 0, 3840, 1080, {0, 0, 1920, 1080}, 1920, 540, true, {0, 0, 960, 540}},
      {0, 0, 3840, 1080, {1920, 0, 3840, 1080}, 1920, 540, true, {960, 0, 1920, 540}},
      // The same with the virtual desktop starting at -1920.
      {-1920, 0, 1920, 1080, {-1920, 0, 0, 1080}, 1920, 540, true, {0, 0, 960, 540}},
      {-1920, 0, 1920, 1080, {0, 0, 1920, 1080}, 1920, 540, true, {960, 0, 1920, 540}},
      // Truncation: 1000 of 3000 wide at 1000 gives 333.33 -> 333.
      {0, -600, 3000, 600, {1000, -600, 2000, 0}, 1000, 100, true, {333, 0, 666, 50}},
      // A narrow monitor whose scaled edges coincide.
      {0, 0, 101, 10, {0, 0, 50, 10}, 1, 1, false, {}},
      // Outside the virtual rectangle, empty, or an empty virtual rectangle.
      {0, 0, 100, 100, {-1, 0, 50, 50}, 100, 100, false, {}},
      {0, 0, 100, 100, {50, 50, 101, 100}, 100, 100, false, {}},
      {0, 0, 100, 100, {10, 10, 10, 20}, 100, 100, false, {}},
      {0, 0, 0, 100, {0, 0, 0, 10}, 100, 100, false, {}},
  };
  for (const auto& c : cases) {
    DxgiSession d;
    d.VirtualLeft = c.vl, d.VirtualTop = c.vt, d.VirtualRight = c.vr, d.VirtualBottom = c.vb;
    TKvmDxgiPlace p;
    ASSERT_EQ(DxgiChildPlace(d, c.child, c.dstW, c.dstH, &p), c.ok)
        << c.child.Left << "," << c.child.Top << " at " << c.dstW << "x" << c.dstH;
    if (!c.ok) continue;
    EXPECT_EQ(p.X0, c.place.X0);
    EXPECT_EQ(p.Y0, c.place.Y0);
    EXPECT_EQ(p.X1, c.place.X1);
    EXPECT_EQ(p.Y1, c.place.Y1);
  }
}

TEST(DxgiDesktopMergeTest, FewSmallRectanglesAreMerged) {
  auto child = [](size_t count, TKvmDuplRect r, bool usable = true) {
    DxgiSession s;
    s.Changed = true;
    s.ChangedUsable = usable;
    s.ChangedRects.assign(count, r);
    return s;
  };
  // A 100 x 100 child: half is 5000 pixels.
  const struct {
    const char* name;
    DxgiSession child;
    bool merge;
  } cases[] = {
      {"one small", child(1, {0, 0, 10, 10}), true},
      {"128 small", child(128, {0, 0, 6, 6}), true},  // 4608 pixels
      {"129 small", child(129, {0, 0, 1, 1}), false},
      {"just under half", child(1, {0, 0, 100, 49}), true},
      {"half", child(2, {0, 0, 50, 50}), false},
      {"overlaps counted twice", child(2, {0, 0, 60, 50}), false},
      {"none", child(0, {}), false},
      {"not usable", child(1, {0, 0, 1, 1}, false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DxgiMergeByRects(c.child, 100, 100), c.merge) << c.name;
}

TEST_F(DxgiDesktopTest, ChangesAreMergedOrCopiedWhole) {
  Open();
  ASSERT_EQ(Capture(160, 64), 1);
  // Mark the canvas: what the next capture rewrites shows.
  const Color mark{0x55, 0x55, 0x55};
  std::memset(session->Canvas.data(), 0x55, session->Canvas.size());

  // A small change on B: only its rectangle is merged.
  const Color red{255, 0, 0};
  desk.Fill({10, 10, 4, 4}, red.r, red.g, red.b);
  dup.PresentDirty(b, {{10, 10, 14, 14}});
  ASSERT_EQ(Capture(160, 64), 1);
  ExpectArea(74, 26, 78, 30, red);
  ExpectPixel(73, 26, mark);
  ExpectPixel(78, 29, mark);
  ExpectArea(0, 0, 160, 16, mark);

  // 129 rectangles on B: B is copied whole, the others keep the mark.
  std::vector<TKvmDuplRect> many(129, TKvmDuplRect{0, 0, 1, 1});
  dup.PresentDirty(b, many);
  ASSERT_EQ(Capture(160, 64), 1);
  ExpectArea(64, 16, 74, 64, colorB);
  ExpectArea(0, 16, 64, 64, mark);

  // Half of A changed: A is copied whole.
  std::memset(session->Canvas.data(), 0x55, session->Canvas.size());
  dup.PresentDirty(a, {{0, 0, 64, 24}});
  ASSERT_EQ(Capture(160, 64), 1);
  ExpectArea(0, 16, 64, 64, colorA);
  ExpectArea(64, 16, 160, 64, mark);
}

// The desktop session reports an unchanged canvas without writing; a change on any monitor
// is delivered (kept: only the change; not kept: the whole canvas).
TEST_F(DxgiDesktopTest, UnchangedCanvasIsReportedWithoutWriting) {
  Open();
  auto capture = [&](uint32_t flags) {
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), 160, 64,
                            flags | KVM_DXGI_REPORT_UNCHANGED, err, sizeof err);
  };
  ASSERT_EQ(Capture(160, 64), 1);
  const Color mark{0x55, 0x55, 0x55};
  std::memset(out.data(), 0x55, out.size());
  EXPECT_EQ(capture(KVM_DXGI_OUT_KEPT), KVM_DXGI_UNCHANGED);
  EXPECT_EQ(capture(0), KVM_DXGI_UNCHANGED);
  ExpectArea(0, 0, 160, 64, mark);

  const Color red{255, 0, 0};
  desk.Fill({10, 10, 4, 4}, red.r, red.g, red.b);
  dup.PresentDirty(b, {{10, 10, 14, 14}});
  ASSERT_EQ(capture(KVM_DXGI_OUT_KEPT), 1);
  ExpectArea(74, 26, 78, 30, red);
  ExpectPixel(73, 26, mark);  // kept: only the change was written
  EXPECT_EQ(capture(KVM_DXGI_OUT_KEPT), KVM_DXGI_UNCHANGED);

  dup.PresentDirty(a, {{0, 0, 4, 4}});
  std::memset(out.data(), 0x55, out.size());
  ASSERT_EQ(capture(0), 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), session->Canvas.begin()));
}

// A kept output follows the canvas change by change; after a failed capture it is written
// whole again.
// What changed on the canvas is told in canvas pixels: a child's rectangles moved to its
// place, nothing for an unchanged canvas, and -1 for a new canvas.
TEST_F(DxgiDesktopTest, TellsWhatChangedOnTheCanvas) {
  Open();
  KvmDxgiRect rects[4];
  KvmDxgiChanges changes{rects, 4, 7, 7};
  auto capture = [&](int32_t w, int32_t h) {
    width = w;
    out.resize(size_t(w) * h * 3);  // kept: the image delivered before stays in it
    changes.count = 7;
    return kvm_dxgi_capture_changes(session, out.data(), uint32_t(out.size()), w, h,
                                    KVM_DXGI_OUT_KEPT | KVM_DXGI_REPORT_UNCHANGED, &changes, err,
                                    sizeof err);
  };
  ASSERT_EQ(capture(160, 64), 1);
  EXPECT_EQ(changes.count, -1);  // the first image
  ASSERT_EQ(capture(160, 64), KVM_DXGI_UNCHANGED);
  EXPECT_EQ(changes.count, 0);

  const Color red{255, 0, 0};
  desk.Fill({10, 10, 4, 4}, red.r, red.g, red.b);
  dup.PresentDirty(b, {{10, 10, 14, 14}});
  ASSERT_EQ(capture(160, 64), 1);
  ASSERT_EQ(changes.count, 1);
  EXPECT_EQ(rects[0].left, 74);
  EXPECT_EQ(rects[0].top, 26);
  EXPECT_EQ(rects[0].right, 78);
  EXPECT_EQ(rects[0].bottom, 30);
  ExpectArea(74, 26, 78, 30, red);

  ASSERT_EQ(capture(96, 32), 1);  // another size: a new canvas
  EXPECT_EQ(changes.count, -1);
}

TEST_F(DxgiDesktopTest, KeptOutputReceivesTheCanvasChangesOnly) {
  Open();
  auto capture = [&](uint32_t flags) {
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), 160, 64, flags, err, sizeof err);
  };
  ASSERT_EQ(Capture(160, 64), 1);
  const Color mark{0x55, 0x55, 0x55};
  std::memset(out.data(), 0x55, out.size());
  ASSERT_EQ(capture(KVM_DXGI_OUT_KEPT), 1);  // nothing changed: nothing written
  ExpectArea(0, 0, 160, 64, mark);

  const Color red{255, 0, 0};
  desk.Fill({10, 10, 4, 4}, red.r, red.g, red.b);
  dup.PresentDirty(b, {{10, 10, 14, 14}});
  ASSERT_EQ(capture(KVM_DXGI_OUT_KEPT), 1);
  ExpectArea(74, 26, 78, 30, red);
  ExpectPixel(73, 26, mark);
  ExpectPixel(78, 29, mark);
  ExpectArea(0, 0, 160, 16, mark);

  // A failed capture in between: the next one vouches for nothing and writes everything.
  desk.FailNext("AcquireNextFrame");
  dup.FailCode("AcquireNextFrame", KvmDuplErrFail);
  EXPECT_EQ(capture(KVM_DXGI_OUT_KEPT), -1);
  std::memset(out.data(), 0x55, out.size());
  ASSERT_EQ(capture(KVM_DXGI_OUT_KEPT), 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), session->Canvas.begin()));
  ExpectArea(0, 16, 64, 64, colorA);
  ExpectArea(74, 26, 78, 30, red);
}

TEST_F(DxgiDesktopTest, ANewSizeRebuildsTheCanvasFromEveryChild) {
  Open();
  ASSERT_EQ(Capture(160, 64), 1);
  ASSERT_EQ(Capture(80, 32), 1);
  for (DxgiSession* child : session->Children) EXPECT_TRUE(child->Changed);
  ExpectArea(0, 8, 32, 32, colorA);
  ExpectArea(64, 0, 80, 32, colorC);
  // Same size, nothing new: the canvas is reused as it is.
  ASSERT_EQ(Capture(80, 32), 1);
  for (DxgiSession* child : session->Children) EXPECT_FALSE(child->Changed);
  ExpectArea(32, 8, 64, 32, colorB);
}

TEST_F(DxgiDesktopTest, AFailedCaptureLeavesNoChildOffTheCanvas) {
  Open();
  ASSERT_EQ(Capture(160, 64), 1);
  // At 161 wide A keeps its 64 columns; B grows. A fails first, so nothing is composed.
  dup.FailCode("AcquireNextFrame", KvmDuplErrFail);
  desk.FailNext("AcquireNextFrame");
  EXPECT_EQ(Capture(161, 64), -1);
  EXPECT_STREQ(err, "AcquireNextFrame (0x80004005)");
  // A has nothing new and its size did not change, yet its area must not stay black.
  ASSERT_EQ(Capture(161, 64), 1);
  ExpectArea(0, 16, 64, 64, colorA);
}

TEST_F(DxgiDesktopTest, LayoutIsCheckedOncePerSecond) {
  Open();
  ASSERT_EQ(Capture(160, 64), 1);  // the first capture checks at once
  desk.AddMonitor({96, 0, 16, 16});
  desk.clock.Advance(999);
  ASSERT_EQ(Capture(160, 64), 1);  // not yet: the old layout goes on
  desk.clock.Advance(1);
  EXPECT_EQ(Capture(160, 64), -2);
  EXPECT_STREQ(err, "Desktop monitor layout changed (0x00000000)");
}

TEST_F(DxgiDesktopTest, LayoutChangesThatAreDetected) {
  const struct {
    const char* name;
    std::function<void(DxgiDesktopTest&)> change;
  } cases[] = {
      {"metrics", [](DxgiDesktopTest& t) { t.dup.SetVirtualScreenOverride(-64, -16, 161, 64); }},
      {"enumeration fails", [](DxgiDesktopTest& t) { t.desk.FailNext("EnumMonitors"); }},
      {"monitor info fails", [](DxgiDesktopTest& t) { t.desk.FailNext("MonitorRect"); }},
      {"monitor removed and another added",
       [](DxgiDesktopTest& t) {
         t.desk.RemoveMonitor(t.c);
         t.desk.AddMonitor({64, -16, 32, 64});
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Open();
    ASSERT_EQ(Capture(160, 64), 1);
    k.change(*this);
    desk.clock.Advance(1000);
    EXPECT_EQ(Capture(160, 64), -2);
    EXPECT_STREQ(err, "Desktop monitor layout changed (0x00000000)");
    kvm_dxgi_close(session);
    session = nullptr;
    dup.SetVirtualScreenOverride(-64, -16, 160, 64);
  }
}

TEST_F(DxgiDesktopTest, AChildThatCannotBePlacedAsksForAReopen) {
  Open();
  // 1 x 1: A's scaled edges coincide (x0 = x1 = 0).
  EXPECT_EQ(Capture(1, 1), -2);
  EXPECT_STREQ(err, "Invalid monitor layout after display change (0x00000000)");
}

TEST_F(DxgiDesktopTest, ChildResultsPassThrough) {
  dup.SetInitialFrame(false);
  Open();
  EXPECT_EQ(Capture(160, 64), 0);  // A has no image yet
  dup.PresentDirty(a, {{0, 0, 64, 48}});
  EXPECT_EQ(Capture(160, 64), 0);  // now B has none
  dup.PresentDirty(b, {{0, 0, 64, 48}});
  dup.PresentDirty(c, {{0, 0, 32, 64}});
  ASSERT_EQ(Capture(160, 64), 1);
  ExpectArea(0, 16, 64, 64, colorA);
  ExpectArea(64, 16, 128, 64, colorB);
  // A lost duplication (a monitor moved) gives -2 without text.
  desk.MoveMonitor(c, {64, 0, 32, 64});
  EXPECT_EQ(Capture(160, 64), -2);
  EXPECT_STREQ(err, "");
  dup.SetDesktopNames("Winlogon", "Winlogon");
  EXPECT_EQ(Capture(160, 64), -2);
  EXPECT_STREQ(err, "");
}

TEST_F(DxgiDesktopTest, CursorIsAnsweredByTheChildUnderIt) {
  Open();
  ASSERT_EQ(Capture(160, 64), 1);
  dup.PresentPointer(a, false);
  ASSERT_EQ(Capture(160, 64), 1);
  const struct { int32_t x, y, want; } cases[] = {
      {-10, 10, 1},  // on A, which hides the pointer: drawn in
      {10, 10, 0},   // on B
      {70, -10, 0},  // on C
      {-10, -10, 0}, // on no monitor
  };
  for (const auto& c : cases) {
    dup.SetCursor(true, c.x, c.y);
    EXPECT_EQ(kvm_dxgi_cursor_in_frame(session), c.want) << c.x << "," << c.y;
  }
}

TEST_F(DxgiDesktopTest, ExceptionsAreCaughtWithTheirTexts) {
  const struct {
    const char* op;
    bool badAlloc;
    int skip;
    const char* text;
  } opens[] = {
      {"EnumMonitors", true, 0, "Could not allocate DXGI monitor resources (0x00000000)"},
      {"EnumMonitors", false, 0, "Unexpected error while opening DXGI monitors (0x00000000)"},
      // The third child's: the two opened before it are destroyed.
      {"DuplicateOutput", true, 2, "Could not allocate DXGI monitor resources (0x00000000)"},
  };
  for (const auto& k : opens) {
    SCOPED_TRACE(k.text);
    dup.ThrowNext(k.op, k.badAlloc, k.skip);
    DxgiSession* opened = nullptr;
    char text[512] = {};
    EXPECT_EQ(kvm_dxgi_open(0, &opened, text, sizeof text), -1);
    EXPECT_EQ(opened, nullptr);
    EXPECT_STREQ(text, k.text);
    EXPECT_EQ(dup.LiveObjects(), 0u);
  }
  Open();
  ASSERT_EQ(Capture(160, 64), 1);
  for (bool badAlloc : {true, false}) {
    desk.clock.Advance(1000);
    dup.ThrowNext("EnumMonitors", badAlloc);  // in the layout check
    EXPECT_EQ(Capture(160, 64), -1);
    EXPECT_STREQ(err, badAlloc ? "DXGI virtual desktop buffer allocation failed (0x00000000)"
                               : "Unexpected DXGI virtual desktop exception (0x00000000)");
  }
  ASSERT_EQ(Capture(160, 64), 1);
  ExpectArea(0, 16, 64, 64, colorA);
}

TEST_F(DxgiDesktopTest, AtMostThirtyTwoMonitorsAreComposed) {
  const struct {
    int monitors;
    bool stopFails;
    int32_t rc;
    size_t children;
  } cases[] = {
      {32, true, 0, 32},   // 32 never stop the enumeration
      {33, false, 0, 32},  // the 33rd stops it; a stop that reports success keeps 32
      {33, true, -1, 0},   // a stop that reports failure fails the open
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.monitors);
    desk.ClearMonitors();
    for (int i = 0; i < k.monitors; ++i) desk.AddMonitor({i * 4, 0, 4, 4});
    dup.SetStoppedEnumFails(k.stopFails);
    DxgiSession* opened = nullptr;
    char text[512] = {};
    ASSERT_EQ(kvm_dxgi_open(0, &opened, text, sizeof text), k.rc) << text;
    if (k.rc == 0) {
      EXPECT_EQ(opened->Children.size(), k.children);
      Bytes image(size_t(k.monitors) * 4 * 4 * 3);
      EXPECT_EQ(kvm_dxgi_capture(opened, image.data(), uint32_t(image.size()), k.monitors * 4, 4,
                                 0, text, sizeof text),
                1)
          << text;
    } else {
      EXPECT_STREQ(text, "Could not enumerate desktop monitors (0x00000000)");
    }
    kvm_dxgi_close(opened);
    EXPECT_EQ(dup.LiveObjects(), 0u);
  }
}

TEST_F(DxgiDesktopTest, OpenFailures) {
  const struct {
    const char* name;
    std::function<void(DxgiDesktopTest&)> setup;
    int32_t rc;
    const char* text;
  } cases[] = {
      {"secure desktop", [](auto& t) { t.dup.SetDesktopNames("Winlogon", "Winlogon"); }, -2,
       "Interactive desktop unavailable (0x00000000)"},
      {"too wide", [](auto& t) { t.dup.SetVirtualScreenOverride(-64, -16, 32769, 64); }, -1,
       "Virtual desktop too large for capture (0x00000000)"},
      {"too many pixels", [](auto& t) { t.dup.SetVirtualScreenOverride(0, 0, 32768, 2049); }, -1,
       "Virtual desktop too large for capture (0x00000000)"},
      {"right edge past 2^31-1",
       [](auto& t) { t.dup.SetVirtualScreenOverride(2147483647 - 100, 0, 101, 64); }, -1,
       "Virtual desktop too large for capture (0x00000000)"},
      {"enumeration fails", [](auto& t) { t.desk.FailNext("EnumMonitors"); }, -1,
       "Could not enumerate desktop monitors (0x00000000)"},
      {"monitor outside the virtual desktop",
       [](auto& t) { t.dup.SetVirtualScreenOverride(-64, -16, 150, 64); }, -1,
       "Invalid output geometry for desktop (0x00000000)"},
      {"a child fails with its own text",
       [](auto& t) {
         t.desk.FailNext("CreateDevice");
       },
       -1, "Desktop duplication unavailable for selected monitor (0x80004005)"},
      {"a child fails later",
       [](auto& t) {
         t.dup.SetModeOverride(t.c, 32769, 64, 87);  // wider than any image
       },
       -1, "Unsupported DXGI desktop dimensions/format (0x00000000)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup(*this);
    DxgiSession* opened = nullptr;
    char text[512] = {};
    EXPECT_EQ(kvm_dxgi_open(0, &opened, text, sizeof text), k.rc);
    EXPECT_EQ(opened, nullptr);
    EXPECT_STREQ(text, k.text);
    EXPECT_EQ(dup.LiveObjects(), 0u);  // the children opened so far are gone
    // Undo the setup for the next case.
    dup.SetDesktopNames("Default", "Default");
    dup.SetVirtualScreenOverride(-64, -16, 160, 64);
    dup.SetModeOverride(c, 32, 64, 87);
  }
}

}  // namespace
