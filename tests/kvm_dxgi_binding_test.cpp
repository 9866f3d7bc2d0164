// The binding of the duplication module (kvm_capture_win's DXGI part), on the simulated
// desktop with its clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvm_capture_win.h"
#include "kvm_log_capture.h"
#include "kvm_monitors.h"
#include "kvm_sim_platform.h"
#include "kvm_video.h"

namespace {

// Every pixel of `frame` (red, green, blue) equals the simulated desktop's in `r`.
testing::AssertionResult Shows(const TRgbFrame& frame, const TKvmSimDesktop& desk,
                               const TKvmSimRect& r) {
  if (frame.Width != r.Width || frame.Height != r.Height || frame.Bgr != 0)
    return testing::AssertionFailure() << "frame " << frame.Width << "x" << frame.Height
                                       << " bgr " << frame.Bgr;
  const std::vector<uint8_t> bgra = desk.ReadBgra(r);
  const uint8_t* px = frame.Pixels.data();
  for (size_t i = 0; i < size_t(r.Width) * r.Height; ++i) {
    if (px[i * 3] != bgra[i * 4 + 2] || px[i * 3 + 1] != bgra[i * 4 + 1] ||
        px[i * 3 + 2] != bgra[i * 4])
      return testing::AssertionFailure() << "pixel " << i % r.Width << "," << i / r.Width;
  }
  return testing::AssertionSuccess();
}

// A stand-in module that counts its calls; its version is whatever the test sets.
struct FakeModule {
  static inline int32_t version = KvmDxgiAbiVersion;
  static inline int calls = 0;
  static int32_t Version() { return version; }
  static int32_t Open(uint64_t, DxgiSession**, char*, int32_t) { return ++calls, -1; }
  static int32_t Capture(DxgiSession*, uint8_t*, uint32_t, int32_t, int32_t, uint32_t, char*, int32_t) {
    return ++calls, -1;
  }
  static void Close(DxgiSession*) { ++calls; }
  static int32_t Cursor(DxgiSession*) { return ++calls, 0; }
  static TKvmDxgiEntries Table() {
    return {Version, Open, Capture, Close, Cursor};
  }
};

class DxgiBindingTest : public ::testing::Test {
 protected:
  DxgiBindingTest() {
    KvmMonitorUnit().Reset();
    KvmDxgiBinding().Reset();
    sim.desk.ClearMonitors();
    left = sim.desk.AddMonitor(kLeft, "\\\\.\\DISPLAY1", true);
    right = sim.desk.AddMonitor(kRight, "\\\\.\\DISPLAY2");
    // A pattern in which every pixel differs from its neighbours.
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 96; ++x)
        sim.desk.SetPixel(x, y, uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * 3 + y * 5));
    sim.desk.Fill({64, 32, 32, 16}, 0, 0, 0);  // no monitor there: a desktop image is black
  }
  ~DxgiBindingTest() override {
    CloseDxgiSession();
    KvmDxgiBinding().Reset();
    KvmMonitorUnit().Reset();
  }

  void Select(int32_t index) {
    std::string err;
    ASSERT_TRUE(SelectMonitor(index, err)) << err;
  }
  void Bind() {
    std::string err;
    ASSERT_TRUE(BindBuiltinDxgi(err));
    EXPECT_EQ(err, "");
  }
  // CaptureDxgi at native size limits; `log` receives what it printed.
  bool Capture(std::string* log = nullptr) {
    TKvmLogCapture stdoutLog;
    const bool ok = CaptureDxgi(4096, 4096, frame);
    const std::string out = stdoutLog.Text();
    if (log) *log = out;
    return ok;
  }
  uint64_t Opens() { return sim.desk.Calls("DuplicateOutput"); }
  uint64_t Acquires() { return sim.desk.Calls("AcquireNextFrame"); }

  static constexpr TKvmSimRect kLeft{0, 0, 64, 48};
  static constexpr TKvmSimRect kRight{64, 0, 32, 32};
  TKvmSimPlatform sim;
  uint64_t left = 0, right = 0;
  TRgbFrame frame;
};

TEST_F(DxgiBindingTest, BindingChecksEveryEntryAndTheInterfaceVersion) {
  Bind();
  EXPECT_TRUE(KvmDxgiBinding().Bound);

  TKvmDxgiEntries missing = FakeModule::Table();
  missing.CursorInFrame = nullptr;
  struct Case {
    const char* what;
    int32_t version;
    TKvmDxgiEntries entries;
  } cases[] = {
      {"older version", KvmDxgiAbiVersion - 1, FakeModule::Table()},
      {"newer version", KvmDxgiAbiVersion + 1, FakeModule::Table()},
      {"missing entry", KvmDxgiAbiVersion, missing},
  };
  for (const Case& c : cases) {
    FakeModule::version = c.version;
    FakeModule::calls = 0;
    KvmDxgiBinding().Builtin = c.entries;
    std::string err;
    EXPECT_FALSE(BindBuiltinDxgi(err)) << c.what;
    EXPECT_EQ(err, "Incompatible built-in DXGI ABI") << c.what;
    EXPECT_FALSE(KvmDxgiBinding().Bound) << c.what;
    // A refused module is never called again.
    Select(1);
    EXPECT_FALSE(Capture()) << c.what;
    EXPECT_FALSE(DxgiCursorInFrame()) << c.what;
    CloseDxgiSession();
    EXPECT_EQ(FakeModule::calls, 0) << c.what;
  }
  FakeModule::version = KvmDxgiAbiVersion;
}

TEST_F(DxgiBindingTest, NothingIsAttemptedBeforeBinding) {
  Select(1);
  EXPECT_FALSE(Capture());
  EXPECT_EQ(Opens(), 0u);
}

TEST_F(DxgiBindingTest, CapturesTheTargetAsPainted) {
  Bind();
  struct Case {
    int32_t index;
    TKvmSimRect rect;
  } cases[] = {{1, kLeft}, {2, kRight}, {0, {0, 0, 96, 48}}};
  for (const Case& c : cases) {
    Select(c.index);
    ASSERT_TRUE(Capture()) << "monitor " << c.index;
    EXPECT_TRUE(Shows(frame, sim.desk, c.rect)) << "monitor " << c.index;
  }
}

TEST_F(DxgiBindingTest, KeepsOneSessionWhileTheTargetStaysTheSame) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  sim.desk.Fill({0, 0, 8, 8}, 255, 255, 255);
  sim.duplication.PresentDirty(left, {{0, 0, 8, 8}});
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  ASSERT_TRUE(Capture());  // nothing new: the last image again
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  EXPECT_EQ(Opens(), 1u);
}

// The module updates the binding's kept image; the frame shares it. A frame a consumer still
// holds keeps its image (copy-on-write); once none does, the next image is written in place.
TEST_F(DxgiBindingTest, KeptImageIsUpdatedInPlaceAndSharedWithTheFrame) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(frame.Pixels.SharesWith(KvmDxgiBinding().Kept.Image().Pixels));
  const TRgbFrame held = frame;  // an encoder still holds it

  sim.desk.Fill({0, 0, 8, 8}, 255, 255, 255);
  sim.duplication.PresentDirty(left, {{0, 0, 8, 8}});
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  EXPECT_FALSE(held.Pixels.SharesWith(frame.Pixels));
  EXPECT_EQ(held.Pixels.data()[0], 0);  // the pattern's first pixel, not the white fill

  frame = TRgbFrame{};  // nobody holds the image any more
  const uint8_t* image = KvmDxgiBinding().Kept.Image().Pixels.data();
  sim.desk.Fill({8, 8, 4, 4}, 1, 2, 3);
  sim.duplication.PresentDirty(left, {{8, 8, 12, 12}});
  ASSERT_TRUE(Capture());
  EXPECT_EQ(frame.Pixels.data(), image);
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
}

// An image that did not change is the image delivered before: nothing is written or copied,
// the frame shares it and carries its stamp, and the buffer the caller gave back is kept for
// the next image. A change then goes into that buffer: the one the consumer holds is never
// written.
TEST_F(DxgiBindingTest, AnUnchangedImageIsTheOneDeliveredBeforeAndASharedImageIsNeverWritten) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  const TRgbFrame handed = frame;  // the encode thread holds it
  const std::vector<uint8_t> before(handed.Pixels.data(),
                                    handed.Pixels.data() + handed.Pixels.size());
  frame = TRgbFrame{};
  ASSERT_TRUE(AllocRgbFrame(frame, handed.Width, handed.Height));  // given back by the encoder
  const uint8_t* givenBack = frame.Pixels.data();

  ASSERT_TRUE(Capture());
  EXPECT_TRUE(frame.Pixels.SharesWith(handed.Pixels));  // no copy was made
  EXPECT_EQ(frame.Pixels.Stamp(), handed.Pixels.Stamp());
  EXPECT_NE(frame.Pixels.Stamp(), 0u);

  sim.desk.Fill({0, 0, 8, 8}, 255, 255, 255);
  sim.duplication.PresentDirty(left, {{0, 0, 8, 8}});
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  EXPECT_EQ(frame.Pixels.data(), givenBack);
  EXPECT_NE(frame.Pixels.Stamp(), handed.Pixels.Stamp());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), handed.Pixels.data()));
}

// The pixel (x, y) of a frame, red, green, blue.
std::array<uint8_t, 3> Pixel(const TRgbFrame& f, int32_t x, int32_t y) {
  const uint8_t* p = f.Pixels.data() + (size_t(y) * size_t(f.Width) + size_t(x)) * 3;
  return {p[0], p[1], p[2]};
}

// While the encoder holds the kept image, the buffer it gives back still holds an earlier
// image: it is brought up to date by copying only what changed since, and the module writes
// only what changed too. The frame handed on says what changed since the image before it.
TEST_F(DxgiBindingTest, AGivenBackBufferIsUpdatedWithOnlyWhatChanged) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  const uint64_t first = frame.Pixels.Stamp();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(frame.Damage.Image, 0u);  // nothing is known of a first image
  TRgbFrame held = frame;             // the encoder holds image 1
  frame = TRgbFrame{};

  sim.desk.Fill({0, 0, 8, 8}, 255, 255, 255);
  sim.duplication.PresentDirty(left, {{0, 0, 8, 8}});
  ASSERT_TRUE(Capture());  // image 2, in a buffer of its own
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  const uint64_t second = frame.Pixels.Stamp();
  EXPECT_EQ(frame.Damage.Image, second);
  EXPECT_EQ(frame.Damage.Since, first);
  ASSERT_EQ(frame.Damage.Count, 1);
  EXPECT_EQ(frame.Damage.Rects[0], (TKvmPixelRect{0, 0, 8, 8}));

  // The encoder moves on to image 2 and gives image 1's buffer back. A mark where nothing
  // changed, made behind the stamp's back, shows what is written.
  TRgbFrame handed = frame;
  frame = std::move(held);
  const uint8_t* reused = frame.Pixels.data();
  const_cast<uint8_t*>(reused)[(size_t(40) * 64 + 40) * 3] = 0x5a;
  sim.desk.Fill({20, 20, 4, 4}, 1, 2, 3);
  sim.duplication.PresentDirty(left, {{20, 20, 24, 24}});
  ASSERT_TRUE(Capture());
  EXPECT_EQ(frame.Pixels.data(), reused);
  EXPECT_EQ(Pixel(frame, 0, 0), (std::array<uint8_t, 3>{255, 255, 255}));  // caught up
  EXPECT_EQ(Pixel(frame, 21, 22), (std::array<uint8_t, 3>{1, 2, 3}));       // the new change
  EXPECT_EQ(Pixel(frame, 40, 40)[0], 0x5a);                                 // not written
  EXPECT_EQ(frame.Damage.Since, second);
  ASSERT_EQ(frame.Damage.Count, 1);
  EXPECT_EQ(frame.Damage.Rects[0], (TKvmPixelRect{20, 20, 24, 24}));

  // An unchanged screen keeps the given-back buffer for the next image, which then needs only
  // what changed since.
  held = frame;               // the encoder holds image 3
  frame = std::move(handed);  // and gives image 2's buffer back
  const uint8_t* kept = frame.Pixels.data();
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(frame.Pixels.SharesWith(held.Pixels));  // image 3 again
  sim.desk.Fill({30, 30, 2, 2}, 9, 9, 9);
  sim.duplication.PresentDirty(left, {{30, 30, 32, 32}});
  ASSERT_TRUE(Capture());
  EXPECT_EQ(frame.Pixels.data(), kept);
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));

  // A buffer whose image is not known (written since) is written whole (`held` keeps the
  // binding's own spare, image 3's buffer, from serving instead).
  const TRgbFrame four = frame;
  frame.Pixels.MutableData()[(size_t(40) * 64 + 40) * 3] = 0x5a;
  sim.desk.Fill({10, 30, 2, 2}, 9, 9, 9);
  sim.duplication.PresentDirty(left, {{10, 30, 12, 32}});
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
}

// The capture thread and the encode thread around the binding, with the real slot encoder:
// the capture fills its frame and hands it over (SubmitFrame exchanges it with the pending
// one; the image handed over before, when nothing changed, goes the same way), the encode thread takes the pending frame
// (TakeFrame exchanges it with the one it held) and encodes it. Every image the binding
// delivers is remembered by its stamp, so that a buffer that comes back labelled with a
// stamp can be checked against the image that stamp names.
class DxgiPipelineTest : public DxgiBindingTest {
 protected:
  DxgiPipelineTest() : video("turbojpeg", "", 60, 8000) {
    Bind();
    Select(1);
  }
  // One capture cycle, its frame handed over; true when it was a new image.
  bool CaptureCycle() {
    EXPECT_TRUE(CaptureDxgi(4096, 4096, captured));
    EXPECT_TRUE(Shows(captured, sim.desk, kLeft)) << "the frame handed over";
    const uint64_t stamp = captured.Pixels.Stamp();
    const bool changed = stamp != handed;
    if (changed) images[stamp] = Bytes(captured);
    std::swap(captured, pending);  // SubmitFrame
    hasPending = true;
    handed = stamp;
    EXPECT_TRUE(Honest(captured)) << "the buffer given back";
    return changed;
  }
  void Take() {  // TakeFrame
    ASSERT_TRUE(hasPending);
    std::swap(encoding, pending);
    hasPending = false;
  }
  // Encodes what the encode thread took: it must be the screen as captured.
  void Encode() {
    bool key = false;
    ASSERT_TRUE(video.EncodeFrame(encoding, 4096, 4096, 90, key));
  }
  void Change(const TKvmSimRect& r, uint8_t v) {
    sim.desk.Fill(r, v, uint8_t(v / 2), uint8_t(255 - v));
    Present(r);
  }
  // A present whose pixels are what they were (an application repainting the same thing).
  void Present(const TKvmSimRect& r) {
    sim.duplication.PresentDirty(left, {{r.Left, r.Top, r.Left + r.Width, r.Top + r.Height}});
  }
  static std::vector<uint8_t> Bytes(const TRgbFrame& f) {
    return {f.Pixels.data(), f.Pixels.data() + f.Pixels.size()};
  }
  // A buffer carrying a stamp holds the image that stamp was given to.
  testing::AssertionResult Honest(const TRgbFrame& f) const {
    const uint64_t stamp = f.Pixels.Stamp();
    if (stamp == 0) return testing::AssertionSuccess();
    const auto it = images.find(stamp);
    if (it == images.end() ||
        (it->second.size() == f.Pixels.size() &&
         std::memcmp(it->second.data(), f.Pixels.data(), it->second.size()) == 0))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "a buffer labelled image " << stamp
                                       << " holds another image";
  }

  TKvmVideo video;
  TRgbFrame captured, pending, encoding;
  bool hasPending = false;
  uint64_t handed = 0;  // stamp of the image handed over last
  std::map<uint64_t, std::vector<uint8_t>> images;
};

// Same-content presents are encoded without a dirty tile, so the encoder keeps sharing the
// first image's buffer; the buffers that come back, still shared, must not pass for images
// they do not hold when the screen did not change.
TEST_F(DxgiPipelineTest, SameContentRepaintsThenAnIdleCycleThenAChange) {
  ASSERT_TRUE(CaptureCycle());
  Take();
  Encode();
  for (int i = 0; i < 2; ++i) {
    Present({8, 8, 16, 16});
    ASSERT_TRUE(CaptureCycle()) << i;
    Take();
    Encode();
  }
  EXPECT_FALSE(CaptureCycle());  // idle
  Change({8, 8, 8, 8}, 200);
  ASSERT_TRUE(CaptureCycle());
  Take();
  EXPECT_TRUE(Shows(encoding, sim.desk, kLeft));
  Encode();
  EXPECT_TRUE(Shows(video.PreviousImage(), sim.desk, kLeft));
}

// A change taken while another is captured and an idle cycle passes, before that encode ends.
TEST_F(DxgiPipelineTest, AChangeCapturedWhileTheEncoderIsBusyThenAnIdleCycle) {
  ASSERT_TRUE(CaptureCycle());
  Take();
  Encode();
  Change({0, 0, 8, 8}, 10);
  ASSERT_TRUE(CaptureCycle());
  Take();  // the encode of this frame is still running...
  Change({16, 16, 8, 8}, 90);
  ASSERT_TRUE(CaptureCycle());
  EXPECT_FALSE(CaptureCycle());  // ... through an idle cycle
  Encode();
  Take();
  Encode();
  Change({40, 30, 8, 8}, 170);
  ASSERT_TRUE(CaptureCycle());
  Take();
  EXPECT_TRUE(Shows(encoding, sim.desk, kLeft));
  Encode();
  EXPECT_TRUE(Shows(video.PreviousImage(), sim.desk, kLeft));
}

// The kept image and the buffer given back are both still shared when the screen has not
// changed: the buffer that goes back to the caller holds no image it is labelled with, and
// the next change is delivered whole.
TEST_F(DxgiPipelineTest, AGivenBackBufferStillSharedWhenNothingChanged) {
  ASSERT_TRUE(CaptureCycle());
  const TRgbFrame first = pending;  // a slot encoder still holds the first image
  Change({0, 0, 8, 8}, 60);
  ASSERT_TRUE(CaptureCycle());
  const TRgbFrame second = pending;  // the encode thread holds the second
  captured = first;                  // and gives back a buffer that holds the first
  EXPECT_FALSE(CaptureCycle());
  Change({20, 20, 8, 8}, 120);
  ASSERT_TRUE(CaptureCycle());
  EXPECT_TRUE(Shows(pending, sim.desk, kLeft));
}

// A buffer given back after more images than the binding remembers cannot be caught up: it
// is written whole, shared or not, and an unchanged screen in between changes nothing.
TEST_F(DxgiPipelineTest, AGivenBackBufferOlderThanTheHistory) {
  for (const bool shared : {false, true}) {
    Change({60, 0, 4, 4}, shared ? 1 : 2);
    ASSERT_TRUE(CaptureCycle());
    TRgbFrame old = pending;
    pending = TRgbFrame{};
    TRgbFrame holder;  // the encoder's last image stays shared with the kept one
    for (size_t i = 0; i <= KvmKeptHistoryImages; ++i) {
      Change({int32_t(i) * 4, 0, 4, 4}, uint8_t(30 * i + 7));
      ASSERT_TRUE(CaptureCycle()) << i;
      holder = pending;
    }
    TRgbFrame sharer;
    if (shared) sharer = old;
    captured = std::move(old);
    EXPECT_FALSE(CaptureCycle()) << shared;
    Change({50, 40, 6, 6}, 222);
    ASSERT_TRUE(CaptureCycle()) << shared;
    EXPECT_TRUE(Shows(pending, sim.desk, kLeft)) << shared;
  }
}

// The entry that tells what changed is optional: without it every image is delivered as
// before, with nothing known of what changed.
TEST_F(DxgiBindingTest, AModuleThatCannotTellWhatChangedStillServes) {
  KvmDxgiBinding().Builtin.CaptureChanges = nullptr;
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  for (int i = 0; i < 3; ++i) {
    const TRgbFrame held = frame;  // the encoder holds it
    sim.desk.Fill({i, i, 4, 4}, uint8_t(40 * i), 7, 9);
    sim.duplication.PresentDirty(left, {{i, i, i + 4, i + 4}});
    ASSERT_TRUE(Capture());
    EXPECT_TRUE(Shows(frame, sim.desk, kLeft)) << i;
    EXPECT_EQ(frame.Damage.Image, 0u) << i;
  }
}

// A changed target reopens in the same call, before the old duplication could report its
// loss and cost a back-off.
TEST_F(DxgiBindingTest, ReopensInTheSameCallWhenTheTargetChanges) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());

  Select(2);  // another handle
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kRight));
  EXPECT_EQ(Opens(), 2u);

  const TKvmSimRect moved{0, 48, 32, 32};  // the selected monitor moves below the other
  ASSERT_TRUE(sim.desk.MoveMonitor(right, moved));
  sim.desk.Fill(moved, 10, 200, 30);
  sim.desk.clock.Advance(1000);  // the target is re-read at most once a second
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, moved));
  EXPECT_EQ(Opens(), 3u);
  EXPECT_EQ(KvmDxgiBinding().SessionKey, (TKvmDxgiSessionKey{right, 0, 48, 32, 32}));
}

TEST_F(DxgiBindingTest, ClosesTheSessionWhenTheTargetVanishes) {
  Bind();
  Select(2);
  ASSERT_TRUE(Capture());
  ASSERT_TRUE(sim.desk.RemoveMonitor(right));
  sim.desk.clock.Advance(1000);
  EXPECT_FALSE(Capture());
  EXPECT_EQ(KvmDxgiBinding().Session, nullptr);
  EXPECT_EQ(sim.duplication.LiveObjects(), 0u);
}

TEST_F(DxgiBindingTest, FailedOpenIsLoggedAndRetriedAfterFiveSeconds) {
  Bind();
  Select(1);
  sim.desk.FailNext("DuplicateOutput");
  std::string log;
  EXPECT_FALSE(Capture(&log));
  EXPECT_EQ(log, "[dxgi] Desktop duplication unavailable for selected monitor (0x80004005)\n");
  EXPECT_EQ(KvmDxgiBinding().Session, nullptr);

  sim.desk.clock.Advance(KvmDxgiOpenBackoffMs - 1);
  const uint64_t opens = Opens();
  EXPECT_FALSE(Capture(&log));
  EXPECT_EQ(Opens(), opens);  // the module was not called
  EXPECT_EQ(log, "");

  sim.desk.clock.Advance(1);
  EXPECT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
}

// An open refused without a reason is logged all the same: the line marks the attempt.
TEST_F(DxgiBindingTest, FailedOpenWithoutTextLogsTheTagAlone) {
  Select(1);
  sim.desk.FailNext("DuplicateOutput");
  KvmDxgiBinding().Builtin.Open = [](uint64_t monitor, DxgiSession** s, char*, int32_t) {
    return kvm_dxgi_open(monitor, s, nullptr, 0);
  };
  std::string err, log;
  ASSERT_TRUE(BindBuiltinDxgi(err));
  EXPECT_FALSE(Capture(&log));
  EXPECT_EQ(log, "[dxgi] \n");
}

TEST_F(DxgiBindingTest, FailedCaptureClosesAndRetriesAfterOneSecond) {
  Bind();
  struct Case {
    int32_t code;
    const char* log;
  } cases[] = {
      {KvmDuplErrFail, "[dxgi] AcquireNextFrame (0x80004005)\n"},  // -1 with a reason
      {KvmDuplErrAccessLost, ""},                                  // -2 has none
  };
  int index = 1;
  for (const Case& c : cases) {
    Select(index);
    index = 3 - index;  // alternate, so that every case starts with a new session
    const uint64_t opens = Opens();
    sim.duplication.FailCode("AcquireNextFrame", c.code);
    sim.desk.FailNext("AcquireNextFrame");
    std::string log;
    EXPECT_FALSE(Capture(&log));
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(KvmDxgiBinding().Session, nullptr);
    EXPECT_EQ(sim.duplication.LiveObjects(), 0u);

    sim.desk.clock.Advance(KvmDxgiCaptureBackoffMs - 1);
    const uint64_t acquires = Acquires();
    EXPECT_FALSE(Capture());
    EXPECT_EQ(Acquires(), acquires);

    sim.desk.clock.Advance(1);
    EXPECT_TRUE(Capture());
    EXPECT_EQ(Opens(), opens + 2);  // the failed session and its replacement
  }
}

// A session lost to a mode change is opened again for the monitor as it is then, even when
// the target was read a moment before the change (as a GDI capture serving during the
// back-off does): the new image is never scaled into the size the monitor had.
TEST_F(DxgiBindingTest, ASessionOpenedAfterAModeChangeTakesTheNewSize) {
  Bind();
  Select(1);
  ASSERT_TRUE(Capture());
  sim.desk.clock.Advance(500);
  sim.duplication.FailCode("AcquireNextFrame", KvmDuplErrAccessLost);
  sim.desk.FailNext("AcquireNextFrame");
  ASSERT_FALSE(Capture());  // closed, and nothing attempted for a second

  sim.desk.clock.Advance(500);
  ASSERT_TRUE(RefreshCurrentMonitor());  // the target read again, still at its old size
  const TKvmSimRect smaller{0, 0, 40, 30};
  ASSERT_TRUE(sim.desk.MoveMonitor(left, smaller));
  sim.desk.clock.Advance(KvmDxgiCaptureBackoffMs - 500);
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, smaller));
  EXPECT_EQ(KvmDxgiBinding().SessionKey, (TKvmDxgiSessionKey{left, 0, 0, 40, 30}));
}

// "No image yet" follows an open; it is no failure: no close, no back-off, no log.
TEST_F(DxgiBindingTest, NoImageYetKeepsTheSessionWithoutBackOff) {
  Bind();
  Select(1);
  sim.duplication.SetInitialFrame(false);
  std::string log;
  EXPECT_FALSE(Capture(&log));
  EXPECT_TRUE(DxgiAwaitingImage());
  EXPECT_NE(KvmDxgiBinding().Session, nullptr);
  EXPECT_EQ(KvmDxgiBinding().RetryAfter, 0u);
  EXPECT_EQ(log, "");

  sim.duplication.PresentDirty(left, {{0, 0, 64, 48}});
  EXPECT_TRUE(Capture());
  EXPECT_FALSE(DxgiAwaitingImage());
  EXPECT_TRUE(Shows(frame, sim.desk, kLeft));
  EXPECT_EQ(Opens(), 1u);
}

// The module compares full 64-bit handles: a handle cut to its low 32 bits would name
// another monitor (here the left one), or the whole desktop when those bits are 0.
TEST_F(DxgiBindingTest, PassesTheWholeMonitorHandle) {
  ASSERT_TRUE(sim.desk.RemoveMonitor(right));
  TKvmSimMonitor wide;
  wide.Handle = (uint64_t(1) << 32) | left;
  wide.Name = "\\\\.\\DISPLAY3";
  wide.Rect = kRight;
  ASSERT_TRUE(sim.desk.AttachMonitor(wide));
  sim.desk.Fill(kRight, 0, 0, 255);
  Bind();
  Select(2);
  ASSERT_TRUE(Capture());
  EXPECT_TRUE(Shows(frame, sim.desk, kRight));
}

TEST_F(DxgiBindingTest, CursorInFrameAsksTheOpenSession) {
  Bind();
  EXPECT_FALSE(DxgiCursorInFrame());  // no session
  Select(1);
  // The duplication reports the pointer hidden while the system shows it: it is drawn in.
  TKvmSimDuplFrame update;
  update.PresentTime = 0;
  update.MouseUpdateTime = 5;
  update.PointerVisible = false;
  ASSERT_TRUE(Capture());
  sim.duplication.Present(left, update);
  ASSERT_TRUE(Capture());
  sim.duplication.SetCursor(true, 10, 10);
  EXPECT_TRUE(DxgiCursorInFrame());
  sim.duplication.SetCursor(true, 70, 10);  // over the other monitor
  EXPECT_FALSE(DxgiCursorInFrame());
  sim.duplication.SetCursor(true, 10, 10);
  CloseDxgiSession();
  EXPECT_FALSE(DxgiCursorInFrame());
}

TEST_F(DxgiBindingTest, CloseReleasesTheSessionAndIsSafeWhenNothingIsOpen) {
  CloseDxgiSession();  // nothing bound
  Bind();
  CloseDxgiSession();  // nothing open
  Select(0);
  ASSERT_TRUE(Capture());
  EXPECT_GT(sim.duplication.LiveObjects(), 0u);
  CloseDxgiSession();
  CloseDxgiSession();
  EXPECT_EQ(sim.duplication.LiveObjects(), 0u);
  EXPECT_EQ(sim.duplication.BadReleases(), 0u);
  ASSERT_TRUE(Capture());  // the next capture opens again
  EXPECT_EQ(Opens(), 4u);  // two monitors per desktop session
}

}  // namespace
