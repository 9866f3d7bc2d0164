// The x11 display and duplication services on an X server with several RANDR monitors: an
// Xvfb of the test's own whose monitors and screen size the test changes while the services
// run (see kvm_xvfb_monitors.h). The screen is painted through the test's own connection and
// a model of it kept here; captured pixels are compared with the model exactly. Skipped only
// when Xvfb is missing.
#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvm_dxgi.h"
#include "kvm_input_win.h"
#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_wait.h"
#include "kvm_x11_duplication.h"
#include "kvm_x11_platform.h"
#include "kvm_xvfb_monitors.h"

namespace {

constexpr int32_t kW = 640, kH = 480;

struct Area {
  std::string Name;
  int32_t Left, Top, Width, Height;
  bool operator==(const Area&) const = default;
};

// RANDR lists monitors in the order they were defined: EAST first although it lies right of
// WEST. Neither starts at the screen's origin; WEST stands for the output, EAST is virtual.
const Area kEast{"EAST", 400, 100, 240, 200};
const Area kWest{"WEST", 16, 40, 360, 280};

std::ostream& operator<<(std::ostream& os, const Area& a) {
  return os << a.Name << " " << a.Width << "x" << a.Height << "+" << a.Left << "+" << a.Top;
}

// Our monitor names are ASCII.
std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

TKvmXvfbMonitors& Server() {
  static TKvmXvfbMonitors server(kW, kH);
  return server;
}

// A duplication of one output through the service, the way the duplication module makes it.
struct Dupl {
  IKvmDuplicationApi& Api;
  TKvmDuplHandle Factory = 0, Adapter = 0, Output = 0, Device = 0, Context = 0, Duplication = 0;
  TKvmDuplDesc Desc;

  explicit Dupl(IKvmDuplicationApi& api) : Api(api) {}
  ~Dupl() {
    for (TKvmDuplHandle h : {Duplication, Context, Device, Output, Adapter, Factory})
      if (h) Api.Release(h);
  }

  // Output `index` of the adapter; its duplication when `duplicate`.
  int32_t Open(uint32_t index, bool duplicate = true) {
    int32_t hr = Api.CreateFactory(&Factory);
    if (hr == KvmDuplOk) hr = Api.EnumAdapters(Factory, 0, &Adapter);
    if (hr == KvmDuplOk) hr = Api.EnumOutputs(Adapter, index, &Output);
    if (hr == KvmDuplOk) hr = Api.CreateDevice(Adapter, &Device, &Context);
    if (hr == KvmDuplOk && duplicate) hr = Duplicate();
    return hr;
  }

  int32_t Duplicate() {
    const int32_t hr = Api.DuplicateOutput(Output, Device, &Duplication);
    if (hr == KvmDuplOk) Api.GetDuplicationDesc(Duplication, &Desc);
    return hr;
  }

  TKvmDuplOutputDesc OutputDesc() {
    TKvmDuplOutputDesc desc;
    EXPECT_EQ(Api.GetOutputDesc(Output, &desc), KvmDuplOk);
    return desc;
  }

  // Takes the next frame: its dirty rectangles, and (when `pixels`) the whole image as
  // 0xRRGGBB copied through a staging texture. The frame is released again.
  // `beforeCopy` runs between the acquisition and the copy; `mapResult` gets Map's answer.
  int32_t Frame(uint32_t timeoutMs, std::vector<TKvmDuplRect>* dirty,
                std::vector<uint32_t>* pixels = nullptr,
                const std::function<void()>& beforeCopy = {}, int32_t* mapResult = nullptr) {
    TKvmDuplFrameInfo info;
    TKvmDuplHandle resource = 0;
    const int32_t hr = Api.AcquireNextFrame(Duplication, timeoutMs, &info, &resource);
    if (hr != KvmDuplOk) return hr;
    dirty->assign(info.TotalMetadataBufferSize / sizeof(TKvmDuplRect), {});
    uint32_t need = 0;
    EXPECT_EQ(
        Api.GetFrameDirtyRects(Duplication, info.TotalMetadataBufferSize, dirty->data(), &need),
        KvmDuplOk);
    if (pixels) {
      TKvmDuplHandle texture = 0, staging = 0;
      TKvmDuplTextureDesc sd;
      sd.Width = Desc.Width, sd.Height = Desc.Height;
      sd.Usage = KvmDuplUsageStaging, sd.CpuAccessFlags = KvmDuplCpuAccessRead;
      EXPECT_EQ(Api.QueryFrameTexture(resource, &texture), KvmDuplOk);
      EXPECT_EQ(Api.CreateTexture(Device, sd, &staging), KvmDuplOk);
      if (beforeCopy) beforeCopy();
      Api.CopyResource(Context, staging, texture);
      TKvmDuplMapped mapped;
      pixels->clear();
      const int32_t mapped_hr = Api.Map(Context, staging, &mapped);
      if (mapResult) *mapResult = mapped_hr;
      if (mapped_hr == KvmDuplOk) {
        for (uint32_t y = 0; y < Desc.Height; ++y)
          for (uint32_t x = 0; x < Desc.Width; ++x) {
            uint32_t p;
            std::memcpy(&p, mapped.Data + size_t(y) * mapped.RowPitch + size_t(x) * 4, 4);
            pixels->push_back(p & 0xffffff);
          }
        Api.Unmap(Context, staging);
      }
      Api.Release(staging);
      Api.Release(texture);
    }
    EXPECT_EQ(Api.ReleaseFrame(Duplication), KvmDuplOk);
    Api.Release(resource);
    return hr;
  }

  // Asks for frames until something other than a time-out comes (a change of monitors is
  // noticed within a second, no event being sent for it); the time-out once the wait's limit
  // passed.
  int32_t NextAnswer() {
    std::vector<TKvmDuplRect> dirty;
    int32_t hr = KvmDuplErrWaitTimeout;
    KvmWaitUntil([&] { return (hr = Frame(100, &dirty)) != KvmDuplErrWaitTimeout; });
    return hr;
  }
};

class X11MonitorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Server(); }

  void SetUp() override {
    TKvmXvfbMonitors& x = Server();
    if (x.Missing()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(x.Running()) << "Xvfb did not start, or has no RANDR 1.5";
    ASSERT_TRUE(x.Reset());
    ASSERT_TRUE(x.SetMonitor(kEast.Name, kEast.Left, kEast.Top, kEast.Width, kEast.Height));
    ASSERT_TRUE(x.SetMonitor(kWest.Name, kWest.Left, kWest.Top, kWest.Width, kWest.Height, true));
    ASSERT_EQ(Randr(), (std::vector<Area>{kEast, kWest}))
        << "the server lists its monitors otherwise";
    PaintScene();
    KvmMonitorUnit().Reset();
    platform_ = std::make_unique<TKvmX11Platform>();
  }

  void TearDown() override {
    KvmMonitorUnit().Reset();
    platform_.reset();
  }

  // Both monitors filled; marks at WEST's corners and one off its origin, so that an image
  // shifted or turned shows. (Xvfb clears the screen when it is resized.)
  void PaintScene() {
    screen_.assign(size_t(kW) * kH, 0);
    Paint(0, 0, kW, kH, 0x101010);
    Paint(kEast.Left, kEast.Top, kEast.Width, kEast.Height, 0x30a050);
    Paint(kWest.Left, kWest.Top, kWest.Width, kWest.Height, 0x2040c0);
    Paint(kWest.Left, kWest.Top, 1, 1, 0xff0000);
    Paint(kWest.Left + kWest.Width - 1, kWest.Top, 1, 1, 0x00ff00);
    Paint(kWest.Left, kWest.Top + kWest.Height - 1, 1, 1, 0x0000ff);
    Paint(kWest.Left + kWest.Width - 1, kWest.Top + kWest.Height - 1, 1, 1, 0xffffff);
    Paint(kWest.Left + 5, kWest.Top + 7, 11, 3, 0xff8000);
  }

  // RANDR's own list, read on the test's connection.
  static std::vector<Area> Randr() {
    std::vector<Area> out;
    for (const auto& m : Server().Monitors()) out.push_back({m.Name, m.X, m.Y, m.Width, m.Height});
    return out;
  }

  void Paint(int32_t left, int32_t top, int32_t w, int32_t h, uint32_t rgb) {
    Server().Fill(left, top, w, h, rgb);
    for (int32_t y = top; y < top + h; ++y)
      for (int32_t x = left; x < left + w; ++x) screen_[size_t(y) * kW + size_t(x)] = rgb;
  }

  // What a monitor over `a` shows: the model, black past the screen's w x h.
  std::vector<uint32_t> Expected(const Area& a, int32_t w = kW, int32_t h = kH) const {
    std::vector<uint32_t> out;
    for (int32_t y = a.Top; y < a.Top + a.Height; ++y)
      for (int32_t x = a.Left; x < a.Left + a.Width; ++x)
        out.push_back(x < w && y < h ? screen_[size_t(y) * kW + size_t(x)] : 0);
    return out;
  }

  // The monitors as the display service gives them, in its order.
  static std::vector<Area> DisplayMonitors(std::vector<uint64_t>* handles = nullptr) {
    IKvmDisplayApi& api = *KvmPlatform().Display;
    std::vector<uint64_t> list;
    EXPECT_TRUE(api.EnumMonitors(
        [](uint64_t m, void* user) {
          static_cast<std::vector<uint64_t>*>(user)->push_back(m);
          return true;
        },
        &list));
    std::vector<Area> out;
    for (uint64_t m : list) {
      TKvmMonitorInfo info;
      EXPECT_TRUE(api.GetMonitorInfo(m, info));
      out.push_back({Narrow(info.Device), info.Monitor.Left, info.Monitor.Top,
                     info.Monitor.Right - info.Monitor.Left,
                     info.Monitor.Bottom - info.Monitor.Top});
    }
    if (handles) *handles = list;
    return out;
  }

  IKvmDuplicationApi& Api() { return *KvmPlatform().Duplication; }

  std::vector<uint32_t> screen_;  // 0xRRGGBB, kW x kH
  std::unique_ptr<TKvmX11Platform> platform_;
};

std::vector<uint8_t> Rgb(const std::vector<uint32_t>& pixels) {
  std::vector<uint8_t> out;
  for (uint32_t p : pixels) out.insert(out.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
  return out;
}

// ---- Enumeration

TEST_F(X11MonitorsTest, MonitorsAreRandrsInItsOrderWithTheirNamesAsHandles) {
  std::vector<uint64_t> handles;
  ASSERT_EQ(DisplayMonitors(&handles), (std::vector<Area>{kEast, kWest}));
  const uint64_t east = Server().Atom("EAST"), west = Server().Atom("WEST");
  EXPECT_NE(east, west);
  EXPECT_EQ(handles, (std::vector<uint64_t>{east, west}));

  // No output is primary on this server: the first monitor is.
  IKvmDisplayApi& display = *KvmPlatform().Display;
  TKvmMonitorInfo info;
  ASSERT_TRUE(display.GetMonitorInfo(east, info));
  EXPECT_TRUE(info.Primary);
  ASSERT_TRUE(display.GetMonitorInfo(west, info));
  EXPECT_FALSE(info.Primary);
  EXPECT_EQ(display.GetSystemMetric(TKvmSystemMetric::PrimaryScreenWidth), kEast.Width);
  EXPECT_EQ(display.GetSystemMetric(TKvmSystemMetric::PrimaryScreenHeight), kEast.Height);
  EXPECT_EQ(display.GetSystemMetric(TKvmSystemMetric::VirtualScreenWidth), kW);
  EXPECT_EQ(display.GetSystemMetric(TKvmSystemMetric::VirtualScreenHeight), kH);

  // The duplication service: the same monitors, one output each, in the same order.
  std::vector<uint64_t> seen;
  ASSERT_TRUE(Api().EnumMonitors([&](uint64_t m) {
    seen.push_back(m);
    return true;
  }));
  EXPECT_EQ(seen, handles);
  TKvmDuplRect rect;
  ASSERT_TRUE(Api().MonitorRect(west, &rect));
  EXPECT_EQ(rect, (TKvmDuplRect{16, 40, 376, 320}));
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Area& a = i == 0 ? kEast : kWest;
    Dupl d(Api());
    ASSERT_EQ(d.Open(i, false), KvmDuplOk);
    const TKvmDuplOutputDesc desc = d.OutputDesc();
    EXPECT_EQ(desc.Monitor, handles[i]);
    EXPECT_EQ(Narrow(desc.DeviceName), a.Name);
    EXPECT_EQ(desc.DesktopCoordinates,
              (TKvmDuplRect{a.Left, a.Top, a.Left + a.Width, a.Top + a.Height}));
    EXPECT_TRUE(desc.AttachedToDesktop);
    EXPECT_EQ(desc.Rotation, KvmDuplRotationIdentity);
  }
  Dupl third(Api());
  EXPECT_EQ(third.Open(2, false), KvmDuplErrNotFound);

  // The desktop's monitor list, and the layout a viewer of the whole desktop is told.
  TKvmMonitors monitors;
  EnumerateMonitors(monitors);
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[1].Handle, east);
  EXPECT_EQ(monitors[1].Name, "EAST");
  EXPECT_EQ(monitors[2].Handle, west);
  EXPECT_EQ(monitors[2].Name, "WEST");
  std::string err, layout;
  ASSERT_TRUE(SelectMonitor(0, err)) << err;
  MonitorLayoutText(layout);
  EXPECT_EQ(layout, "MONITOR_LAYOUT 2 640 480 400 100 240 200 16 40 360 280");
  ASSERT_TRUE(SelectMonitor(2, err)) << err;
  MonitorLayoutText(layout);
  EXPECT_EQ(layout, "MONITOR_LAYOUT 1 360 280 0 0 360 280");

  // Moved, EAST keeps its handle and RANDR now lists it last: so do the services.
  ASSERT_TRUE(Server().SetMonitor("EAST", 380, 120, 240, 200));
  const Area moved{"EAST", 380, 120, 240, 200};
  ASSERT_EQ(Randr(), (std::vector<Area>{kWest, moved}));
  EXPECT_EQ(DisplayMonitors(&handles), (std::vector<Area>{kWest, moved}));
  EXPECT_EQ(handles, (std::vector<uint64_t>{west, east}));
  ASSERT_TRUE(display.GetMonitorInfo(west, info));
  EXPECT_TRUE(info.Primary);
}

// ---- Pixels of one monitor

TEST_F(X11MonitorsTest, TheSecondMonitorsDuplicationHoldsThatMonitorsPixels) {
  Dupl d(Api());
  ASSERT_EQ(d.Open(1), KvmDuplOk);
  ASSERT_EQ(d.OutputDesc().Monitor, Server().Atom("WEST"));
  EXPECT_EQ(d.Desc.Width, uint32_t(kWest.Width));
  EXPECT_EQ(d.Desc.Height, uint32_t(kWest.Height));
  std::vector<TKvmDuplRect> dirty;
  std::vector<uint32_t> pixels;
  ASSERT_EQ(d.Frame(0, &dirty, &pixels), KvmDuplOk);
  EXPECT_EQ(dirty, (std::vector<TKvmDuplRect>{{0, 0, kWest.Width, kWest.Height}}));
  EXPECT_TRUE(pixels == Expected(kWest));

  // Damage on EAST alone is not this monitor's; damage across WEST's edge is cut to it, in
  // the monitor's coordinates.
  Paint(kEast.Left + 10, kEast.Top + 10, 30, 20, 0x777777);
  EXPECT_EQ(d.Frame(50, &dirty), KvmDuplErrWaitTimeout);
  Paint(kWest.Left + kWest.Width - 20, kWest.Top + 100, 50, 10, 0xabcdef);
  ASSERT_EQ(d.Frame(1000, &dirty, &pixels), KvmDuplOk);
  EXPECT_EQ(dirty, (std::vector<TKvmDuplRect>{{kWest.Width - 20, 100, kWest.Width, 110}}));
  EXPECT_TRUE(pixels == Expected(kWest));

  // Through the duplication module: the monitor's image in RGB, and the whole desktop made of
  // both monitors.
  char err[256] = "";
  DxgiSession* session = nullptr;
  ASSERT_EQ(kvm_dxgi_open(Server().Atom("WEST"), &session, err, sizeof err), KVM_DXGI_OK) << err;
  std::vector<uint8_t> out(size_t(kWest.Width) * kWest.Height * 3);
  ASSERT_EQ(kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), kWest.Width, kWest.Height,
                             0, err, sizeof err),
            KVM_DXGI_FRAME)
      << err;
  EXPECT_TRUE(out == Rgb(Expected(kWest)));
  kvm_dxgi_close(session);

  ASSERT_EQ(kvm_dxgi_open(0, &session, err, sizeof err), KVM_DXGI_OK) << err;
  out.assign(size_t(kW) * kH * 3, 0);
  ASSERT_EQ(kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), kW, kH, 0, err, sizeof err),
            KVM_DXGI_FRAME)
      << err;
  kvm_dxgi_close(session);
  const std::vector<uint8_t> whole = Rgb(Expected({"", 0, 0, kW, kH}));
  for (const Area& a : {kEast, kWest})
    for (int32_t y = a.Top; y < a.Top + a.Height; ++y) {
      const size_t at = (size_t(y) * kW + size_t(a.Left)) * 3, n = size_t(a.Width) * 3;
      ASSERT_TRUE(std::equal(out.begin() + at, out.begin() + at + n, whole.begin() + at))
          << a << " row " << y;
    }
}

// ---- Layout changes

// Each change of the layout (with WEST itself untouched) makes WEST's open duplication
// answer access lost, for good; a duplication made afterwards follows the new layout.
TEST_F(X11MonitorsTest, ALayoutChangeLosesTheOpenDuplicationAndANewOneSeesTheNewLayout) {
  // Moved over a corner of WEST and part of its old place: an image read from the wrong place
  // shows.
  const Area moved{"EAST", 300, 250, 240, 140}, north{"NORTH", 0, 0, 100, 40};
  struct Case {
    const char* name;
    std::function<bool(TKvmXvfbMonitors&)> change;
    std::vector<Area> after;
    int32_t width, height;  // the screen's after
  } cases[] = {
      {"moved",
       [&](auto& x) {
         return x.SetMonitor("EAST", moved.Left, moved.Top, moved.Width, moved.Height);
       },
       {kWest, moved},
       kW,
       kH},
      {"removed", [](auto& x) { return x.DeleteMonitor("EAST"); }, {kWest}, kW, kH},
      {"added",
       [&](auto& x) {
         return x.SetMonitor("NORTH", north.Left, north.Top, north.Width, north.Height);
       },
       {kEast, kWest, north},
       kW,
       kH},
      // The monitors stay as they are: only the screen changes.
      {"screen resized", [](auto& x) { return x.SetScreenSize(kW, 400); }, {kEast, kWest}, kW, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    Dupl west(Api()), east(Api());
    ASSERT_EQ(west.Open(1), KvmDuplOk);
    ASSERT_EQ(east.Open(0, false), KvmDuplOk);  // its output only, enumerated before
    std::vector<TKvmDuplRect> dirty;
    ASSERT_EQ(west.Frame(0, &dirty), KvmDuplOk);

    ASSERT_TRUE(c.change(Server()));
    ASSERT_EQ(Randr(), c.after);
    EXPECT_EQ(west.NextAnswer(), KvmDuplErrAccessLost);
    Paint(kWest.Left, kWest.Top, 8, 8, 0x445566);  // new damage does not revive it
    EXPECT_EQ(west.Frame(0, &dirty), KvmDuplErrAccessLost);

    // Afresh: the new layout, and WEST's pixels from a new duplication.
    PaintScene();
    EXPECT_EQ(DisplayMonitors(), c.after);
    int32_t left, top, width, height;
    Api().VirtualScreen(&left, &top, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    const size_t at = size_t(std::find(c.after.begin(), c.after.end(), kWest) - c.after.begin());
    ASSERT_LT(at, c.after.size());
    Dupl again(Api());
    ASSERT_EQ(again.Open(uint32_t(at)), KvmDuplOk);
    EXPECT_EQ(again.OutputDesc().Monitor, Server().Atom("WEST"));
    std::vector<uint32_t> pixels;
    ASSERT_EQ(again.Frame(0, &dirty, &pixels), KvmDuplOk);
    EXPECT_TRUE(pixels == Expected(kWest));
    Dupl other(Api());
    const uint32_t eastAt = at == 0 ? 1 : 0;
    if (std::string(c.name) == "removed") {
      // EAST's output, enumerated while it existed: it cannot be duplicated any more.
      EXPECT_FALSE(east.OutputDesc().AttachedToDesktop);
      EXPECT_EQ(east.Duplicate(), KvmDuplErrAccessLost);
    } else {
      ASSERT_EQ(other.Open(eastAt), KvmDuplOk);
      const Area& e = c.after[eastAt];
      EXPECT_EQ(Narrow(other.OutputDesc().DeviceName), e.Name);
      ASSERT_EQ(other.Frame(0, &dirty, &pixels), KvmDuplOk);
      EXPECT_TRUE(pixels == Expected(e)) << e;
    }
  }
}

// A monitor reaching past a screen that shrank under it: the part on the screen is read, the
// rest is black.
TEST_F(X11MonitorsTest, AMonitorPastTheShrunkScreenReadsBlackThere) {
  ASSERT_TRUE(Server().SetScreenSize(320, 200));
  ASSERT_EQ(Randr(), (std::vector<Area>{kEast, kWest}));  // RANDR keeps the monitors as defined
  PaintScene();
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Area& a = i == 0 ? kEast : kWest;
    Dupl d(Api());
    ASSERT_EQ(d.Open(i), KvmDuplOk);
    std::vector<TKvmDuplRect> dirty;
    std::vector<uint32_t> pixels;
    ASSERT_EQ(d.Frame(0, &dirty, &pixels), KvmDuplOk);
    EXPECT_TRUE(pixels == Expected(a, 320, 200));
  }
}

// A screen that shrank between a frame's acquisition and the copy of its image: the copy
// fails the frame as a lost access does, never a good frame with stale pixels in the box.
TEST_F(X11MonitorsTest, AScreenShrunkBeforeTheCopyFailsTheFrame) {
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Server().SetScreenSize(kW, kH));  // RANDR keeps the monitors as defined
    PaintScene();
    Dupl d(Api());
    ASSERT_EQ(d.Open(i), KvmDuplOk);
    std::vector<TKvmDuplRect> dirty;
    std::vector<uint32_t> pixels;
    int32_t mapped = 1;
    ASSERT_EQ(d.Frame(0, &dirty, &pixels, {}, &mapped), KvmDuplOk);
    EXPECT_EQ(mapped, KvmDuplOk);
    Paint(0, 0, kW, kH, 0x405060);  // a change over both monitors: the next frame
    EXPECT_EQ(d.Frame(1000, &dirty, &pixels,
                      [] { ASSERT_TRUE(Server().SetScreenSize(320, 200)); }, &mapped),
              KvmDuplOk);
    EXPECT_EQ(mapped, KvmDuplErrAccessLost);
  }
}

// ---- Pointer

// The pointer lands on the pixel asked for after the screen was resized under connections
// that stay open: the scale is the screen's size now, not the one when they opened.
TEST_F(X11MonitorsTest, ThePointerLandsOnTheAskedPixelAfterAResize) {
  const struct {
    int W, H, X, Y;
  } cases[] = {{kW, kH, 600, 400}, {320, 240, 200, 150}, {320, 240, 319, 0},
               {kW, kH, 639, 479}, {kW, kH, 200, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " to " +
                 std::to_string(c.X) + "," + std::to_string(c.Y));
    int w = 0, h = 0;
    Server().ScreenSize(&w, &h);
    if (w != c.W || h != c.H) {
      ASSERT_TRUE(Server().SetScreenSize(c.W, c.H));
    }
    EXPECT_TRUE(MovePointerTo(c.X, c.Y));
    ::Display* control = Server().Control();
    Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    ASSERT_TRUE(XQueryPointer(control, DefaultRootWindow(control), &root, &child, &x, &y, &wx,
                              &wy, &mask));
    EXPECT_EQ(x, c.X);
    EXPECT_EQ(y, c.Y);
  }
}

}  // namespace
