// The duplication module's flat interface and its monitor sessions, on the simulated desktop.
#include "kvm_dxgi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kvm_dxgi_session.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_duplication.h"
#include "kvm_test_system.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sets an environment variable for the life of the guard (unset for nullopt).
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      KvmSetEnv(name, value->c_str());
    else
      KvmUnsetEnv(name);
  }
  ~EnvGuard() {
    if (old_)
      KvmSetEnv(name_, old_->c_str());
    else
      KvmUnsetEnv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The RGB bytes of a rectangle of the simulated desktop.
Bytes DesktopRgb(const TKvmSimDesktop& desk, const TKvmSimRect& r) {
  Bytes bgra = desk.ReadBgra(r), rgb;
  for (size_t i = 0; i < bgra.size(); i += 4) {
    rgb.push_back(bgra[i + 2]);
    rgb.push_back(bgra[i + 1]);
    rgb.push_back(bgra[i]);
  }
  return rgb;
}

class DxgiMonitorTest : public ::testing::Test {
 protected:
  DxgiMonitorTest() {
    desk.ClearMonitors();
    monitor = desk.AddMonitor({0, 0, 16, 12}, "", true);
    // A pattern, so that any misplaced byte shows.
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) desk.SetPixel(x, y, uint8_t(x * 15), uint8_t(y * 20), 77);
  }
  ~DxgiMonitorTest() override {
    kvm_dxgi_close(session);
    // Every object the module took is given back, exactly once.
    EXPECT_EQ(dup.LiveObjects(), 0u);
    EXPECT_EQ(dup.BadReleases(), 0u);
    EXPECT_EQ(dup.BadCalls(), 0u);
    EXPECT_EQ(dup.IgnoredCopies(), 0u);
  }

  void Open() {
    char err[512] = {};
    ASSERT_EQ(kvm_dxgi_open(monitor, &session, err, sizeof err), 0) << err;
    ASSERT_NE(session, nullptr);
  }

  // Captures at w x h into `out`; the error text lands in `err`.
  int32_t Capture(int32_t w, int32_t h) {
    out.assign(size_t(w) * h * 3, 0xCD);
    std::memset(err, 0, sizeof err);
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h, 0, err, sizeof err);
  }

  TKvmSimDesktop desk;
  TKvmSimDuplication dup{desk};
  TKvmPlatformScope scope{dup.Platform()};
  uint64_t monitor = 0;
  DxgiSession* session = nullptr;
  Bytes out;
  char err[512] = {};
};

TEST(DxgiInterfaceTest, VersionAndNullArguments) {
  EXPECT_EQ(kvm_dxgi_abi_version(), 4);
  kvm_dxgi_close(nullptr);
  EXPECT_EQ(kvm_dxgi_cursor_in_frame(nullptr), 0);
  char err[8] = "keep";
  EXPECT_EQ(kvm_dxgi_open(1, nullptr, err, sizeof err), -1);
  EXPECT_STREQ(err, "keep");
}

TEST_F(DxgiMonitorTest, CapturesTheMonitorAndRepeatsItWhenNothingChanged) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  EXPECT_TRUE(session->Changed);
  EXPECT_FALSE(session->ChangedUsable);  // the first image is a full conversion
  EXPECT_STREQ(err, "");

  // No new frame: the same image again, nothing recomputed, the duplication asked once.
  uint64_t acquires = desk.Calls("AcquireNextFrame");
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  EXPECT_FALSE(session->Changed);
  EXPECT_EQ(desk.Calls("AcquireNextFrame"), acquires + 1);
}

TEST_F(DxgiMonitorTest, NoImageYetGivesZeroUntilTheFirstFrame) {
  dup.SetInitialFrame(false);
  Open();
  EXPECT_EQ(Capture(16, 12), 0);
  dup.PresentDirty(monitor, {{0, 0, 16, 12}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
}

TEST_F(DxgiMonitorTest, APointerOnlyFrameIsNoFirstImage) {
  dup.SetInitialFrame(false);
  Open();
  dup.PresentPointer(monitor, false);
  EXPECT_EQ(Capture(16, 12), 0);
  EXPECT_EQ(desk.Calls("Map"), 0u);
  EXPECT_FALSE(session->PointerVisible);  // the pointer update is still taken
  dup.PresentDirty(monitor, {{0, 0, 16, 12}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
}

// HDR and wide-colour displays describe a 16-bit float mode, while the images the
// duplication delivers are BGRA: the acquired image's format is what counts.
TEST_F(DxgiMonitorTest, AFloatModeFormatStillCapturesTheBgraImages) {
  constexpr int32_t kR16G16B16A16Float = 10;
  dup.SetModeOverride(monitor, 16, 12, kR16G16B16A16Float);
  Open();
  ASSERT_EQ(Capture(16, 12), 1) << err;
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  desk.Fill({2, 2, 3, 3}, 255, 0, 0);
  dup.PresentDirty(monitor, {{2, 2, 5, 5}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));

  // An image that is not BGRA is refused, without a text, and the session stays usable.
  dup.SetTextureFormat(monitor, kR16G16B16A16Float);
  dup.PresentDirty(monitor, {{0, 0, 1, 1}});
  EXPECT_EQ(Capture(16, 12), -1);
  EXPECT_STREQ(err, "");
  dup.SetTextureFormat(monitor, KvmDuplFormatBgra8);
  dup.PresentDirty(monitor, {{0, 0, 1, 1}});
  EXPECT_EQ(Capture(16, 12), 1);
}

TEST_F(DxgiMonitorTest, OnlyTheReportedRectanglesTravel) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  const Bytes before = out;
  // Two areas change, one is reported: only that one may reach the image.
  desk.Fill({2, 3, 4, 2}, 255, 0, 0);
  desk.Fill({10, 8, 3, 3}, 0, 255, 0);
  uint64_t whole = desk.Calls("CopyResource"), parts = desk.Calls("CopySubresourceRegion");
  dup.PresentDirty(monitor, {{2, 3, 6, 5}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(desk.Calls("CopyResource"), whole);
  EXPECT_EQ(desk.Calls("CopySubresourceRegion"), parts + 1);
  EXPECT_TRUE(session->Changed);
  EXPECT_TRUE(session->ChangedUsable);
  ASSERT_EQ(session->ChangedRects.size(), 1u);
  EXPECT_EQ(session->ChangedRects[0], (TKvmDuplRect{2, 3, 6, 5}));
  Bytes expect = before;
  for (int y = 3; y < 5; ++y)
    for (int x = 2; x < 6; ++x) {
      uint8_t* p = &expect[(size_t(y) * 16 + x) * 3];
      p[0] = 255, p[1] = 0, p[2] = 0;
    }
  EXPECT_EQ(out, expect);

  // Moves come first, then dirty rectangles, overlaps kept; both reach the image.
  TKvmSimDuplFrame frame;
  frame.Moves.push_back({0, 0, {10, 8, 13, 11}});
  frame.Dirty.push_back({11, 9, 12, 10});
  dup.Present(monitor, frame);
  ASSERT_EQ(Capture(16, 12), 1);
  ASSERT_EQ(session->ChangedRects.size(), 2u);
  EXPECT_EQ(session->ChangedRects[0], (TKvmDuplRect{10, 8, 13, 11}));
  EXPECT_EQ(session->ChangedRects[1], (TKvmDuplRect{11, 9, 12, 10}));
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
}

// A kept output receives only what changed; whenever the module cannot vouch for what the
// buffer holds, it is written whole again.
TEST_F(DxgiMonitorTest, KeptOutputReceivesOnlyWhatChanged) {
  Open();
  const Bytes sentinel(16 * 12 * 3, 0xCD);
  auto capture = [&](int32_t w, int32_t h, uint32_t flags) {
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h, flags, err, sizeof err);
  };
  out = sentinel;
  ASSERT_EQ(capture(16, 12, KVM_DXGI_OUT_KEPT), 1);  // nothing written before: whole
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));

  // The marks show what the module wrote: nothing when nothing changed, then one rectangle.
  out = sentinel;
  ASSERT_EQ(capture(16, 12, KVM_DXGI_OUT_KEPT), 1);
  EXPECT_EQ(out, sentinel);
  desk.Fill({2, 3, 4, 2}, 255, 0, 0);
  dup.PresentDirty(monitor, {{2, 3, 6, 5}});
  ASSERT_EQ(capture(16, 12, KVM_DXGI_OUT_KEPT), 1);
  Bytes expect = sentinel;
  for (int y = 3; y < 5; ++y)
    for (int x = 2; x < 6; ++x) {
      uint8_t* p = &expect[(size_t(y) * 16 + x) * 3];
      p[0] = 255, p[1] = 0, p[2] = 0;
    }
  EXPECT_EQ(out, expect);

  // Written whole: without the flag, after a failed capture, at another size.
  struct Case {
    const char* name;
    std::function<void()> before;
    int32_t w, h;
    uint32_t flags;
  } cases[] = {
      {"not kept", [] {}, 16, 12, 0},
      {"after a failure", [&] {
         desk.FailNext("AcquireNextFrame");
         EXPECT_EQ(capture(16, 12, KVM_DXGI_OUT_KEPT), -1);
       }, 16, 12, KVM_DXGI_OUT_KEPT},
      {"another size", [&] { ASSERT_EQ(capture(8, 6, KVM_DXGI_OUT_KEPT), 1); }, 16, 12,
       KVM_DXGI_OUT_KEPT},
  };
  for (const auto& c : cases) {
    c.before();
    out = sentinel;
    ASSERT_EQ(capture(c.w, c.h, c.flags), 1) << c.name;
    EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12})) << c.name;
  }
}

// Asked to, the module says when the image it delivered last is still current, and then
// writes nothing, whatever buffer it was given; any change, or anything that leaves it unable
// to vouch for what the caller has, is delivered whole as before.
TEST_F(DxgiMonitorTest, UnchangedImageIsReportedWithoutWriting) {
  Open();
  const Bytes sentinel(16 * 12 * 3, 0xCD);
  auto capture = [&](int32_t w, int32_t h) {
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h,
                            KVM_DXGI_REPORT_UNCHANGED, err, sizeof err);
  };
  out = sentinel;
  ASSERT_EQ(capture(16, 12), 1);  // nothing delivered yet
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  out = sentinel;
  EXPECT_EQ(capture(16, 12), KVM_DXGI_UNCHANGED);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(capture(16, 12), KVM_DXGI_UNCHANGED);  // and again: still the same image

  desk.Fill({2, 3, 4, 2}, 255, 0, 0);
  dup.PresentDirty(monitor, {{2, 3, 6, 5}});
  ASSERT_EQ(capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));  // not kept: written whole

  ASSERT_EQ(capture(8, 6), 1);  // another size is another image
  EXPECT_EQ(capture(8, 6), KVM_DXGI_UNCHANGED);
  desk.FailNext("AcquireNextFrame");
  EXPECT_EQ(capture(8, 6), -1);
  out = sentinel;
  EXPECT_EQ(capture(8, 6), 1);  // after a failure nothing is vouched for
  EXPECT_NE(out, sentinel);
}

// What a capture changed against the image delivered before is told only when it is known
// for the caller's image: the rectangles at the image's own size, nothing for an unchanged
// image, and -1 whenever the whole image must be taken as changed.
TEST_F(DxgiMonitorTest, TellsWhatChangedSinceTheImageDeliveredBefore) {
  Open();
  KvmDxgiRect rects[4];
  KvmDxgiChanges changes{rects, 4, 7, 7};
  auto capture = [&](int32_t w, int32_t h) {
    out.resize(size_t(w) * h * 3);
    changes.count = 7;
    return kvm_dxgi_capture_changes(session, out.data(), uint32_t(out.size()), w, h,
                                    KVM_DXGI_REPORT_UNCHANGED, &changes, err, sizeof err);
  };
  ASSERT_EQ(capture(16, 12), 1);
  EXPECT_EQ(changes.count, -1);  // the first image
  EXPECT_EQ(capture(16, 12), KVM_DXGI_UNCHANGED);
  EXPECT_EQ(changes.count, 0);

  desk.Fill({2, 3, 4, 2}, 255, 0, 0);
  desk.Fill({9, 1, 2, 2}, 0, 255, 0);
  dup.PresentDirty(monitor, {{2, 3, 6, 5}, {9, 1, 11, 3}});
  ASSERT_EQ(capture(16, 12), 1);
  ASSERT_EQ(changes.count, 2);
  EXPECT_EQ(rects[0].left, 2);
  EXPECT_EQ(rects[0].top, 3);
  EXPECT_EQ(rects[0].right, 6);
  EXPECT_EQ(rects[0].bottom, 5);
  EXPECT_EQ(rects[1].left, 9);

  // A frame without rectangles is copied whole: everything changed.
  dup.Present(monitor, TKvmSimDuplFrame{});
  ASSERT_EQ(capture(16, 12), 1);
  ASSERT_EQ(changes.count, 1);
  EXPECT_EQ(rects[0].right, 16);
  EXPECT_EQ(rects[0].bottom, 12);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));

  struct Case {
    const char* name;
    std::function<int32_t()> run;
  } cases[] = {
      {"scaled", [&] {
         capture(8, 6);
         dup.PresentDirty(monitor, {{0, 0, 1, 1}});
         return capture(8, 6);
       }},
      {"another size", [&] { return capture(16, 12); }},
      {"after a failure", [&] {
         desk.FailNext("AcquireNextFrame");
         EXPECT_EQ(capture(16, 12), -1);
         EXPECT_EQ(changes.count, -1);
         dup.PresentDirty(monitor, {{0, 0, 1, 1}});
         return capture(16, 12);
       }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.run(), 1) << c.name;
    EXPECT_EQ(changes.count, -1) << c.name;
    if (out.size() == 16 * 12 * 3) {
      EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12})) << c.name;
    }
  }
}

// The capture itself tells what changed and how long it waited for a change, within the room
// the caller gave.
TEST_F(DxgiMonitorTest, TheCaptureItselfTellsWhatChangedAndHowLongItWaited) {
  Open();
  out.resize(16 * 12 * 3);
  KvmDxgiRect rects[4];
  auto capture = [&](uint32_t flags, KvmDxgiChanges* changes) {
    return kvm_dxgi_capture_changes(session, out.data(), uint32_t(out.size()), 16, 12,
                                    KVM_DXGI_REPORT_UNCHANGED | flags, changes, err, sizeof err);
  };
  KvmDxgiChanges changes{rects, 4, 7, 7};
  ASSERT_EQ(capture(0, &changes), 1);
  EXPECT_EQ(changes.count, -1);  // the first image
  EXPECT_EQ(changes.waited_ms, 0u);

  const uint64_t start = desk.clock.NowMs();
  ASSERT_EQ(capture(KVM_DXGI_WAIT_MS(40), &changes), KVM_DXGI_UNCHANGED);
  EXPECT_EQ(changes.count, 0);
  EXPECT_EQ(changes.waited_ms, 40u);
  EXPECT_EQ(desk.clock.NowMs() - start, 40u);

  desk.Fill({2, 3, 4, 2}, 255, 0, 0);
  dup.PresentDirty(monitor, {{2, 3, 6, 5}});
  ASSERT_EQ(capture(KVM_DXGI_WAIT_MS(40), &changes), 1);
  EXPECT_EQ(changes.waited_ms, 0u);  // a frame was there
  ASSERT_EQ(changes.count, 1);
  EXPECT_EQ(rects[0].left, 2);
  EXPECT_EQ(rects[0].bottom, 5);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));

  dup.PresentDirty(monitor, {{0, 0, 1, 1}, {5, 5, 6, 6}});
  KvmDxgiChanges small{rects, 1, 7, 7};
  ASSERT_EQ(capture(0, &small), 1);
  EXPECT_EQ(small.count, -1);  // more than the caller has room for
  KvmDxgiChanges bad{nullptr, 2, 7, 7};
  EXPECT_EQ(capture(0, &bad), -1);
  EXPECT_EQ(capture(0, nullptr), KVM_DXGI_UNCHANGED);
}

// At the image's own size the capture converts straight into the caller's buffer: the
// module keeps no image of its own beside its desktop copy. A scaled capture needs one.
TEST_F(DxgiMonitorTest, NativeSizeConvertsStraightIntoTheCallersBuffer) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_TRUE(session->Direct);
  EXPECT_EQ(session->RgbOutput.capacity(), 0u);
  ASSERT_EQ(Capture(8, 6), 1);
  EXPECT_FALSE(session->Direct);
  EXPECT_EQ(session->RgbOutput.size(), 8u * 6 * 3);
  desk.Fill({0, 0, 16, 12}, 4, 5, 6);
  dup.PresentDirty(monitor, {{0, 0, 16, 12}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  EXPECT_EQ(session->RgbOutput.capacity(), 0u);
}

// A caller may let the capture wait for a change; only a session with an image to answer with
// meanwhile waits, and only as long as asked.
TEST_F(DxgiMonitorTest, WaitsForAChangeOnlyWhenAsked) {
  Open();
  out.assign(16 * 12 * 3, 0);
  auto capture = [&](uint32_t flags) {
    return kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), 16, 12, flags, err,
                            sizeof err);
  };
  ASSERT_EQ(capture(KVM_DXGI_WAIT_MS(40)), 1);
  EXPECT_EQ(dup.LastTimeoutMs(), 0u);  // no image yet: it must not wait for one
  ASSERT_EQ(capture(KVM_DXGI_WAIT_MS(40)), 1);
  EXPECT_EQ(dup.LastTimeoutMs(), 40u);
  ASSERT_EQ(capture(0), 1);
  EXPECT_EQ(dup.LastTimeoutMs(), 0u);
  EXPECT_EQ(capture(KVM_DXGI_WAIT_MS(40) | 0x10000u), -1);  // an unknown flag beside it
}

TEST_F(DxgiMonitorTest, UnusableMetadataFallsBackToTheWholeImage) {
  struct Case {
    const char* name;
    TKvmSimDuplFrame frame;
    const char* failOp;
  };
  auto dirty = [](TKvmDuplRect r) {
    TKvmSimDuplFrame f;
    f.Dirty.push_back(r);
    return f;
  };
  auto sized = [&](TKvmDuplRect r, int64_t meta, int64_t dirtyBytes) {
    TKvmSimDuplFrame f = dirty(r);
    f.MetadataSize = meta;
    f.DirtyRequiredBytes = dirtyBytes;
    return f;
  };
  std::vector<Case> cases = {
      {"right equals left", dirty({4, 4, 4, 6}), nullptr},
      {"beyond W", dirty({10, 0, 17, 2}), nullptr},
      {"beyond H", dirty({0, 10, 2, 13}), nullptr},
      {"negative top", dirty({0, -1, 2, 2}), nullptr},
      {"metadata 0", sized({0, 0, 2, 2}, 0, -1), nullptr},
      {"metadata above 8 MiB", sized({0, 0, 2, 2}, 0x800001, -1), nullptr},
      {"required size above the buffer", sized({0, 0, 2, 2}, 16, 48), nullptr},
      {"required size not whole entries", sized({0, 0, 2, 2}, 40, 20), nullptr},
      {"no rectangle", sized({0, 0, 2, 2}, 16, 0), nullptr},
      {"dirty rectangles fail", dirty({0, 0, 2, 2}), "GetFrameDirtyRects"},
      {"move rectangles fail", dirty({0, 0, 2, 2}), "GetFrameMoveRects"},
  };
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  uint8_t shade = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A change that the rectangles do not describe: only a whole copy brings it.
    desk.Fill({12, 0, 4, 12}, ++shade, 9, 9);
    if (c.failOp) desk.FailNext(c.failOp);
    uint64_t whole = desk.Calls("CopyResource");
    dup.Present(monitor, c.frame);
    ASSERT_EQ(Capture(16, 12), 1);
    EXPECT_EQ(desk.Calls("CopyResource"), whole + 1);
    ASSERT_EQ(session->ChangedRects.size(), 1u);
    EXPECT_EQ(session->ChangedRects[0], (TKvmDuplRect{0, 0, 16, 12}));
    EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
  }
}

TEST_F(DxgiMonitorTest, PointerOnlyFramesCopyNothingAndTrackVisibility) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_TRUE(session->PointerVisible);
  uint64_t maps = desk.Calls("Map");
  desk.Fill({0, 0, 16, 12}, 1, 2, 3);  // not presented: must not show
  const Bytes before = out;
  dup.PresentPointer(monitor, false);
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(desk.Calls("Map"), maps);
  EXPECT_FALSE(session->Changed);
  EXPECT_FALSE(session->PointerVisible);
  EXPECT_EQ(out, before);

  // A frame without a mouse update leaves the visibility alone.
  dup.PresentDirty(monitor, {{0, 0, 1, 1}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_FALSE(session->PointerVisible);
  dup.PresentPointer(monitor, true);
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_TRUE(session->PointerVisible);
}

TEST_F(DxgiMonitorTest, CursorInFrame) {
  desk.ClearMonitors();
  monitor = desk.AddMonitor({-16, 0, 16, 12});
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  dup.PresentPointer(monitor, false);  // not reported visible: drawn into the image
  ASSERT_EQ(Capture(16, 12), 1);
  const struct { bool showing; int32_t x, y; int32_t want; } cases[] = {
      {true, -16, 0, 1}, {true, -1, 11, 1}, {true, 0, 0, 0},
      {true, -17, 5, 0}, {true, -5, 12, 0}, {false, -5, 5, 0},
  };
  for (const auto& c : cases) {
    dup.SetCursor(c.showing, c.x, c.y);
    EXPECT_EQ(kvm_dxgi_cursor_in_frame(session), c.want) << c.x << "," << c.y;
  }
  dup.SetCursor(true, -5, 5);
  desk.FailNext("CursorInfo");
  EXPECT_EQ(kvm_dxgi_cursor_in_frame(session), 0);
  dup.PresentPointer(monitor, true);  // visible: drawn separately
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(kvm_dxgi_cursor_in_frame(session), 0);
}

TEST_F(DxgiMonitorTest, SwitchesAreOnOnlyAtExactlyOne) {
  const struct { std::optional<std::string> value; bool on; } cases[] = {
      {"1", true}, {"0", false}, {"11", false}, {"1 ", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard fast("VIMBRIX_DXGI_FAST_SCALE", c.value);
    EnvGuard cursor("VIMBRIX_DXGI_FORCE_SEPARATE_CURSOR", c.value);
    Open();
    EXPECT_EQ(session->FastScale, c.on);
    // Forced separate cursor: never drawn in, even when the duplication hides the pointer.
    ASSERT_EQ(Capture(16, 12), 1);
    dup.PresentPointer(monitor, false);
    ASSERT_EQ(Capture(16, 12), 1);
    dup.SetCursor(true, 3, 3);
    EXPECT_EQ(kvm_dxgi_cursor_in_frame(session), c.on ? 0 : 1);
    kvm_dxgi_close(session);
    session = nullptr;
  }
}

TEST_F(DxgiMonitorTest, ScalingFollowsTheFastScaleSwitch) {
  // Two columns, 0 and 255 red, to three: nearest 0 0 255, bilinear 0 128 255.
  desk.ClearMonitors();
  monitor = desk.AddMonitor({0, 0, 2, 1});
  desk.SetPixel(1, 0, 255, 0, 0);
  for (bool fast : {false, true}) {
    EnvGuard env("VIMBRIX_DXGI_FAST_SCALE", fast ? std::optional<std::string>("1") : std::nullopt);
    Open();
    ASSERT_EQ(Capture(3, 1), 1);
    EXPECT_EQ(out, fast ? (Bytes{0, 0, 0, 0, 0, 0, 255, 0, 0})
                        : (Bytes{0, 0, 0, 128, 0, 0, 255, 0, 0}));
    kvm_dxgi_close(session);
    session = nullptr;
  }
}

TEST_F(DxgiMonitorTest, ANewSizeReconvertsTheCachedImage) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  ASSERT_EQ(Capture(8, 6), 1);  // no new frame, another size
  EXPECT_TRUE(session->Changed);
  EXPECT_FALSE(session->ChangedUsable);
  // Halving by bilinear filtering averages 2 x 2 blocks (rounded half up).
  const Bytes full = DesktopRgb(desk, {0, 0, 16, 12});
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = full[((2 * y) * 16 + 2 * x) * 3 + c] + full[((2 * y) * 16 + 2 * x + 1) * 3 + c] +
                  full[((2 * y + 1) * 16 + 2 * x) * 3 + c] +
                  full[((2 * y + 1) * 16 + 2 * x + 1) * 3 + c];
        ASSERT_EQ(out[(size_t(y) * 8 + x) * 3 + c], (sum + 2) / 4) << x << "," << y;
      }
  ASSERT_EQ(Capture(8, 6), 1);
  EXPECT_FALSE(session->Changed);
  // A new frame at a scaled size converts everything, not rectangles.
  dup.PresentDirty(monitor, {{0, 0, 2, 2}});
  ASSERT_EQ(Capture(8, 6), 1);
  EXPECT_TRUE(session->Changed);
  EXPECT_FALSE(session->ChangedUsable);
}

TEST_F(DxgiMonitorTest, RotatedOutputsComeBackUpright) {
  const int32_t rotations[] = {KvmDuplRotationIdentity, KvmDuplRotation90, KvmDuplRotation180,
                               KvmDuplRotation270};
  for (int32_t rotation : rotations) {
    SCOPED_TRACE(rotation);
    dup.SetRotation(monitor, rotation);
    Open();
    ASSERT_EQ(Capture(16, 12), 1);
    EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
    // The partial path is for unrotated images only; a rotated one converts whole.
    desk.Fill({0, 0, 3, 3}, 200, 100, 50);
    dup.PresentDirty(monitor, {{0, 0, 3, 3}});
    ASSERT_EQ(Capture(16, 12), 1);
    EXPECT_EQ(session->ChangedUsable, rotation == KvmDuplRotationIdentity);
    kvm_dxgi_close(session);
    session = nullptr;
    desk.Fill({0, 0, 3, 3}, 0, 0, 0);
  }
}

TEST_F(DxgiMonitorTest, AcquireFailures) {
  const struct { int32_t code; int32_t rc; const char* text; } cases[] = {
      {KvmDuplErrDeviceRemoved, -2, ""},
      {KvmDuplErrAccessLost, -2, ""},
      {KvmDuplErrAccessDenied, -2, ""},
      {KvmDuplErrFail, -1, "AcquireNextFrame (0x80004005)"},
      {KvmDuplErrInvalidCall, -1, "AcquireNextFrame (0x887a0001)"},
  };
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  for (const auto& c : cases) {
    dup.FailCode("AcquireNextFrame", c.code);
    desk.FailNext("AcquireNextFrame");
    EXPECT_EQ(Capture(16, 12), c.rc);
    EXPECT_STREQ(err, c.text);
    // The session stays usable.
    EXPECT_EQ(Capture(16, 12), 1);
  }
}

TEST_F(DxgiMonitorTest, MapFailuresDropTheCache) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  dup.FailCode("Map", KvmDuplErrAccessLost);
  desk.FailNext("Map");
  dup.PresentDirty(monitor, {{0, 0, 2, 2}});
  EXPECT_EQ(Capture(16, 12), -1);
  EXPECT_STREQ(err, "Map staging texture (0x887a0026)");
  EXPECT_FALSE(session->BgraValid);
  EXPECT_EQ(Capture(16, 12), 0);  // nothing cached, nothing new

  // A null pointer or a short pitch: refused without text, and unmapped again.
  desk.Fill({5, 5, 6, 6}, 1, 2, 3);
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 0) dup.SetMapNullData(true);
    if (variant == 1) dup.SetMapPitchOverride(16 * 4 - 1);
    dup.PresentDirty(monitor, {{0, 0, 2, 2}});
    EXPECT_EQ(Capture(16, 12), -1);
    EXPECT_STREQ(err, "");
    EXPECT_FALSE(session->BgraValid);
    dup.SetMapNullData(false);
    dup.SetMapPitchOverride(std::nullopt);
  }
  // The next frame is copied whole, whatever its rectangles say.
  dup.PresentDirty(monitor, {{0, 0, 2, 2}});
  ASSERT_EQ(Capture(16, 12), 1);
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));
}

TEST_F(DxgiMonitorTest, FrameTextureFailuresGiveMinusOneWithoutText) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  for (const char* op : {"QueryFrameTexture", "CreateTexture"}) {
    SCOPED_TRACE(op);
    if (std::string(op) == "CreateTexture") dup.SetTextureSize(monitor, 8, 8);
    desk.FailNext(op);
    dup.PresentDirty(monitor, {{0, 0, 2, 2}});
    EXPECT_EQ(Capture(16, 12), -1);
    EXPECT_STREQ(err, "");
  }
}

TEST_F(DxgiMonitorTest, ATextureOfAnotherSizeReplacesTheStaging) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  TKvmDuplHandle staging = session->Staging;
  dup.SetTextureSize(monitor, 10, 6);  // the texture shows the monitor's top-left 10 x 6
  dup.PresentDirty(monitor, {{0, 0, 2, 2}});
  ASSERT_EQ(Capture(10, 6), 1);
  EXPECT_NE(session->Staging, staging);
  EXPECT_EQ(session->DuplDesc.Width, 10u);
  EXPECT_EQ(session->DuplDesc.Height, 6u);
  ASSERT_EQ(session->ChangedRects.size(), 1u);
  EXPECT_EQ(session->ChangedRects[0], (TKvmDuplRect{0, 0, 10, 6}));
  EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 10, 6}));
}

TEST_F(DxgiMonitorTest, CaptureArgumentChecks) {
  Open();
  Bytes buf(16 * 12 * 3);
  const uint32_t len = uint32_t(buf.size());
  const struct { DxgiSession* s; uint8_t* out; uint32_t len; int32_t w, h; } cases[] = {
      {nullptr, buf.data(), len, 16, 12},
      {session, nullptr, len, 16, 12},
      {session, buf.data(), len - 1, 16, 12},  // one byte short
      {session, buf.data(), len, 0, 12},
      {session, buf.data(), len, 16, -1},
      {session, buf.data(), len, 32769, 1},
      {session, buf.data(), 0xFFFFFFFFu, 32768, 2049},  // above 67,108,864 pixels
  };
  for (const auto& c : cases) {
    char text[16] = "untouched";
    EXPECT_EQ(kvm_dxgi_capture(c.s, c.out, c.len, c.w, c.h, 0, text, sizeof text), -1);
    EXPECT_STREQ(text, "untouched");
  }
  char text[16] = "untouched";
  EXPECT_EQ(kvm_dxgi_capture(session, buf.data(), len, 16, 12, 2u, text, sizeof text), -1);  // unknown flag
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(desk.Calls("AcquireNextFrame"), 0u);
}

TEST_F(DxgiMonitorTest, NonInteractiveDesktopAtCapture) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  desk.SetWorkstationLocked(true);  // the secure desktop takes the input
  EXPECT_EQ(Capture(16, 12), -2);
  EXPECT_STREQ(err, "");
  desk.SetWorkstationLocked(false);
  EXPECT_EQ(Capture(16, 12), 1);
  dup.SetDesktopNames("Default", "Other");  // the process sits on another desktop
  EXPECT_EQ(Capture(16, 12), -2);
}

TEST_F(DxgiMonitorTest, ExceptionsInACaptureGiveEverythingBack) {
  Open();
  ASSERT_EQ(Capture(16, 12), 1);
  for (bool badAlloc : {true, false}) {
    dup.ThrowNext("GetFrameDirtyRects", badAlloc);  // while the frame is held
    dup.PresentDirty(monitor, {{0, 0, 2, 2}});
    EXPECT_EQ(Capture(16, 12), -1);
    EXPECT_STREQ(err, badAlloc ? "DXGI buffer allocation failed (0x00000000)"
                               : "Unexpected DXGI exception (0x00000000)");
    EXPECT_FALSE(session->BgraValid);
    EXPECT_FALSE(session->RgbValid);
    // The frame was released: the next one can be acquired (the fixture counts bad calls).
    desk.Fill({0, 0, 16, 12}, 9, 8, 7);
    dup.PresentDirty(monitor, {{0, 0, 1, 1}});
    ASSERT_EQ(Capture(16, 12), 1);
    EXPECT_EQ(out, DesktopRgb(desk, {0, 0, 16, 12}));  // copied whole
  }
}

TEST_F(DxgiMonitorTest, AnExceptionWhileOpeningLeavesNothingBehind) {
  dup.ThrowNext("DuplicateOutput");
  char text[64] = "untouched";
  EXPECT_EQ(kvm_dxgi_open(monitor, &session, text, sizeof text), -1);
  EXPECT_EQ(session, nullptr);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(dup.LiveObjects(), 0u);
}

// --- Opening ---------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  std::function<void(TKvmSimDesktop&, TKvmSimDuplication&, uint64_t)> setup;
  int32_t rc;
  const char* text;
};

TEST_F(DxgiMonitorTest, OpenFailures) {
  const OpenCase cases[] = {
      {"secure desktop", [](auto&, auto& d, auto) { d.SetDesktopNames("WINLOGON", "winlogon"); },
       -2, "Interactive desktop unavailable (0x00000000)"},
      {"another desktop", [](auto&, auto& d, auto) { d.SetDesktopNames("Default", "Other"); }, -2,
       "Interactive desktop unavailable (0x00000000)"},
      {"input desktop unreadable", [](auto& k, auto&, auto) { k.FailNext("InputDesktopName"); },
       -2, "Interactive desktop unavailable (0x00000000)"},
      {"factory",
       [](auto& k, auto& d, auto) {
         d.FailCode("CreateFactory", KvmDuplErrOutOfMemory);
         k.FailNext("CreateFactory");
       },
       -1, "CreateDXGIFactory1 (0x8007000e)"},
      {"detached output", [](auto&, auto& d, auto m) { d.SetAttached(m, false); }, -1,
       "Desktop duplication unavailable for selected monitor (0x00000000)"},
      {"output description", [](auto& k, auto&, auto) { k.FailNext("GetOutputDesc"); }, -1,
       "Desktop duplication unavailable for selected monitor (0x00000000)"},
      {"no duplication interface",
       [](auto& k, auto& d, auto) {
         d.FailCode("QueryOutputDuplication", KvmDuplErrNoInterface);
         k.FailNext("QueryOutputDuplication");
       },
       -1, "Desktop duplication unavailable for selected monitor (0x80004002)"},
      {"device", [](auto& k, auto&, auto) { k.FailNext("CreateDevice"); }, -1,
       "Desktop duplication unavailable for selected monitor (0x80004005)"},
      {"duplication",
       [](auto& k, auto& d, auto) {
         d.FailCode("DuplicateOutput", KvmDuplErrNotAvailable);
         k.FailNext("DuplicateOutput");
       },
       -1, "Desktop duplication unavailable for selected monitor (0x887a0022)"},
      {"too wide", [](auto&, auto& d, auto m) { d.SetModeOverride(m, 32769, 12, 87); }, -1,
       "Unsupported DXGI desktop dimensions/format (0x00000000)"},
      {"too many pixels", [](auto&, auto& d, auto m) { d.SetModeOverride(m, 32768, 2049, 87); },
       -1, "Unsupported DXGI desktop dimensions/format (0x00000000)"},
      {"staging",
       [](auto& k, auto& d, auto) {
         d.FailCode("CreateTexture", KvmDuplErrInvalidArg);
         k.FailNext("CreateTexture");
       },
       -1, "Create staging texture (0x80070057)"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmSimDesktop k;
    k.ClearMonitors();
    uint64_t m = k.AddMonitor({0, 0, 16, 12});
    TKvmSimDuplication d(k);
    TKvmPlatformScope s(d.Platform());
    c.setup(k, d, m);
    DxgiSession* opened = reinterpret_cast<DxgiSession*>(uintptr_t(1));
    char text[512] = {};
    EXPECT_EQ(kvm_dxgi_open(m, &opened, text, sizeof text), c.rc);
    EXPECT_EQ(opened, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(d.LiveObjects(), 0u);
    EXPECT_EQ(d.BadReleases(), 0u);
  }
}

TEST_F(DxgiMonitorTest, OpenFindsTheMonitorOnAnyAdapter) {
  uint64_t second = desk.AddMonitor({16, 0, 8, 8});
  dup.SetAdapter(second, 1);
  char text[512] = {};
  ASSERT_EQ(kvm_dxgi_open(second, &session, text, sizeof text), 0) << text;
  EXPECT_EQ(session->OutputDesc.Monitor, second);
  EXPECT_EQ(session->OutputDesc.DesktopCoordinates, (TKvmDuplRect{16, 0, 24, 8}));
  // An unknown handle, searched everywhere, has no HRESULT to report.
  DxgiSession* none = nullptr;
  EXPECT_EQ(kvm_dxgi_open(0xDEAD, &none, text, sizeof text), -1);
  EXPECT_STREQ(text, "Desktop duplication unavailable for selected monitor (0x00000000)");
}

TEST_F(DxgiMonitorTest, ErrorTextIsCutToTheBuffer) {
  DxgiSession* none = nullptr;
  char text[16];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(kvm_dxgi_open(0xDEAD, &none, text, 10), -1);
  EXPECT_STREQ(text, "Desktop d");
  EXPECT_EQ(text[10], 'x');
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(kvm_dxgi_open(0xDEAD, &none, text, 1), -1);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], 'x');
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(kvm_dxgi_open(0xDEAD, &none, text, 0), -1);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(kvm_dxgi_open(0xDEAD, &none, nullptr, 512), -1);
}

TEST(DxgiInterfaceTest, WithoutADuplicationServiceNothingOpens) {
  TKvmPlatformScope scope(TKvmPlatform{});
  DxgiSession* s = nullptr;
  char text[128] = {};
  EXPECT_EQ(kvm_dxgi_open(1, &s, text, sizeof text), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(text, "Interactive desktop unavailable (0x00000000)");
}

}  // namespace
