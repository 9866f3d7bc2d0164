#include "kvm_monitors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvm_log_capture.h"
#include "kvm_platform.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"

namespace {

const char kNotFound[] = "Monitor not found. Use --list-monitors.";

// A simulated desktop installed as the platform, with a fresh monitor unit.
class MonitorsTest : public testing::Test {
 protected:
  MonitorsTest() : display(desk), scope(Platform()) { KvmMonitorUnit().Reset(); }
  ~MonitorsTest() override { KvmMonitorUnit().Reset(); }

  TKvmPlatform Platform() {
    TKvmPlatform p;
    p.Clock = &desk.clock;
    p.Display = &display;
    return p;
  }

  // The two-monitor example: 1920x1080 at (0, 0) and 1280x1024 to its right.
  uint64_t AddRightMonitor() { return desk.AddMonitor({1920, 0, 1280, 1024}, "\\\\.\\DISPLAY2"); }

  std::string Layout() {
    std::string text = "stale";
    MonitorLayoutText(text);
    return text;
  }

  TKvmMonitor Current() {
    TKvmMonitor m;
    GetCurrentMonitor(m);
    return m;
  }

  TKvmSimDesktop desk;
  TKvmSimDisplay display;
  TKvmPlatformScope scope;
};

void ExpectRect(const TKvmRect& r, int32_t left, int32_t top, int32_t w, int32_t h) {
  EXPECT_EQ(r.Left, left);
  EXPECT_EQ(r.Top, top);
  EXPECT_EQ(r.Width, w);
  EXPECT_EQ(r.Height, h);
}

TEST_F(MonitorsTest, EnumerationPutsTheWholeDesktopFirst) {
  // A monitor up and left of the primary, with a non-ASCII device name.
  uint64_t left = desk.AddMonitor({-1280, -200, 1280, 1024}, "\\\\.\\\xC3\x89" "CRAN\xF0\x9F\x96\xA5");
  TKvmMonitors list{TKvmMonitor{}, TKvmMonitor{}, TKvmMonitor{}, TKvmMonitor{}};
  EnumerateMonitors(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Handle, 0u);
  EXPECT_EQ(list[0].Name, "Entire virtual desktop");
  ExpectRect(list[0].Rect, -1280, -200, 3200, 1280);
  EXPECT_EQ(list[0].PixelWidth, 3200);
  EXPECT_EQ(list[0].PixelHeight, 1280);
  EXPECT_EQ(list[1].Name, "\\\\.\\DISPLAY1");
  ExpectRect(list[1].Rect, 0, 0, 1920, 1080);
  EXPECT_EQ(list[2].Handle, left);
  EXPECT_EQ(list[2].Name, "\\\\.\\\xC3\x89" "CRAN\xF0\x9F\x96\xA5");
  ExpectRect(list[2].Rect, -1280, -200, 1280, 1024);
  EXPECT_EQ(list[2].PixelWidth, 1280);
  EXPECT_EQ(list[2].PixelHeight, 1024);
}

TEST_F(MonitorsTest, UnreadableMonitorIsSkippedAndFailedEnumerationKeepsEntryZero) {
  uint64_t second = AddRightMonitor();
  uint64_t third = desk.AddMonitor({3200, 0, 800, 600});
  desk.FailNext("GetMonitorInfo:" + std::to_string(second));
  TKvmMonitors list;
  EnumerateMonitors(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].Handle, third);  // the next monitor takes the free index

  desk.FailNext("EnumDisplayMonitors");
  EnumerateMonitors(list);
  ASSERT_EQ(list.size(), 1u);
  ExpectRect(list[0].Rect, 0, 0, 4000, 1080);
}

TEST_F(MonitorsTest, DpiAwarenessIsSetBeforeTheFirstEnumeration) {
  struct Case {
    bool perMonitor, system;
    TKvmSimDisplay::TAwareness expected;
  } cases[] = {
      {true, true, TKvmSimDisplay::TAwareness::PerMonitorV2},
      {false, true, TKvmSimDisplay::TAwareness::System},
      {false, false, TKvmSimDisplay::TAwareness::Unaware},
  };
  for (const auto& c : cases) {
    TKvmSimDisplay fresh(desk);
    fresh.perMonitorV2Available = c.perMonitor;
    fresh.systemAwareAvailable = c.system;
    TKvmPlatform p = Platform();
    p.Display = &fresh;
    TKvmPlatformScope inner(p);
    uint64_t before = desk.Calls("SetProcessDPIAware");
    TKvmMonitors list;
    EnumerateMonitors(list);
    EnumerateMonitors(list);  // later calls change nothing
    EXPECT_EQ(fresh.Awareness(), c.expected);
    // The older call is only tried when the newer one does not exist.
    EXPECT_EQ(desk.Calls("SetProcessDPIAware") - before, c.perMonitor || !c.system ? 0u : 2u);
  }
}

TEST_F(MonitorsTest, SelectMonitorRefusesBadIndexesAndKeepsTheState) {
  AddRightMonitor();
  std::string err;
  ASSERT_TRUE(SelectMonitor(2, err));
  EXPECT_EQ(err, "");
  for (int32_t index : {3, -1, 64, INT32_MIN}) {
    err = "x";
    EXPECT_FALSE(SelectMonitor(index, err)) << index;
    EXPECT_EQ(err, kNotFound);
  }
  EXPECT_EQ(KvmMonitorUnit().CurrentIndex, 2);
  ExpectRect(Current().Rect, 1920, 0, 1280, 1024);
  EXPECT_EQ(Current().Name, "\\\\.\\DISPLAY2");

  // An entry without area: the virtual screen reads as 0 without an interactive desktop.
  desk.FailAlways("GetSystemMetrics", true);
  EXPECT_FALSE(SelectMonitor(0, err));
  EXPECT_EQ(err, kNotFound);
  EXPECT_EQ(KvmMonitorUnit().CurrentIndex, 2);
}

TEST_F(MonitorsTest, RefreshIsThrottledToOncePerSecond) {
  uint64_t second = AddRightMonitor();
  std::string err;
  ASSERT_TRUE(SelectMonitor(2, err));
  uint64_t enums = desk.Calls("EnumDisplayMonitors");

  desk.MoveMonitor(second, {-1280, 0, 1280, 1024});
  desk.clock.Advance(999);
  EXPECT_TRUE(RefreshCurrentMonitor());
  EXPECT_EQ(desk.Calls("EnumDisplayMonitors"), enums);  // the copy serves
  ExpectRect(Current().Rect, 1920, 0, 1280, 1024);

  desk.clock.Advance(1);
  EXPECT_TRUE(RefreshCurrentMonitor());
  EXPECT_EQ(desk.Calls("EnumDisplayMonitors"), enums + 1);
  ExpectRect(Current().Rect, -1280, 0, 1280, 1024);  // followed by its handle

  // The next window starts at the refresh, not at the selection.
  desk.clock.Advance(500);
  EXPECT_TRUE(RefreshCurrentMonitor());
  EXPECT_EQ(desk.Calls("EnumDisplayMonitors"), enums + 1);
}

TEST_F(MonitorsTest, WholeDesktopTargetFollowsTheVirtualScreen) {
  std::string err;
  ASSERT_TRUE(SelectMonitor(0, err));
  ExpectRect(Current().Rect, 0, 0, 1920, 1080);
  desk.AddMonitor({-800, 0, 800, 600});
  desk.clock.Advance(1000);
  EXPECT_TRUE(RefreshCurrentMonitor());
  TKvmMonitor m = Current();
  ExpectRect(m.Rect, -800, 0, 2720, 1080);
  EXPECT_EQ(m.PixelWidth, 2720);
  EXPECT_EQ(m.Name, "Entire virtual desktop");
}

TEST_F(MonitorsTest, UnpluggedTargetComesBackOnlyWithItsHandle) {
  uint64_t second = AddRightMonitor();
  std::string err;
  ASSERT_TRUE(SelectMonitor(2, err));
  TKvmSimMonitor saved = desk.Monitors()[1];

  ASSERT_TRUE(desk.RemoveMonitor(second));
  desk.clock.Advance(1000);
  EXPECT_FALSE(RefreshCurrentMonitor());
  TKvmMonitor gone = Current();
  EXPECT_EQ(gone.Handle, second);  // only the size is cleared
  EXPECT_EQ(gone.Name, "\\\\.\\DISPLAY2");
  ExpectRect(gone.Rect, 1920, 0, 0, 0);
  EXPECT_EQ(gone.PixelWidth, 1280);
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 0 0 0");

  // Another display at the same place, under a new handle, is not the target.
  uint64_t other = desk.AddMonitor({1920, 0, 1280, 1024});
  desk.clock.Advance(1000);
  EXPECT_FALSE(RefreshCurrentMonitor());
  desk.clock.Advance(500);
  EXPECT_FALSE(RefreshCurrentMonitor());  // throttled: still the invalid copy

  // The same handle, re-plugged elsewhere: captured again with its new rectangle.
  desk.RemoveMonitor(other);
  saved.Rect = {0, 1080, 1600, 900};
  ASSERT_TRUE(desk.AttachMonitor(saved));
  desk.clock.Advance(500);
  EXPECT_TRUE(RefreshCurrentMonitor());
  ExpectRect(Current().Rect, 0, 1080, 1600, 900);
  EXPECT_EQ(KvmMonitorUnit().CurrentIndex, 2);  // index and handle never change
}

TEST_F(MonitorsTest, RefreshBeforeAnySelectionTargetsTheWholeDesktop) {
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 0 0 0");
  EXPECT_TRUE(RefreshCurrentMonitor());
  ExpectRect(Current().Rect, 0, 0, 1920, 1080);
}

TEST_F(MonitorsTest, LayoutTextForEachKindOfTarget) {
  std::string err;
  ASSERT_TRUE(SelectMonitor(0, err));
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 1 1920 1080 0 0 1920 1080");

  AddRightMonitor();
  ASSERT_TRUE(SelectMonitor(0, err));
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 2 3200 1080 0 0 1920 1080 1920 0 1280 1024");
  ASSERT_TRUE(SelectMonitor(2, err));
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 1 1280 1024 0 0 1280 1024");

  // A monitor left of and above the primary: offsets from the desktop's corner.
  desk.AddMonitor({-1024, -768, 1024, 768});
  ASSERT_TRUE(SelectMonitor(0, err));
  EXPECT_EQ(Layout(),
            "MONITOR_LAYOUT 3 4224 1848 1024 768 1920 1080 2944 768 1280 1024 0 0 1024 768");
}

// The whole-desktop line after a layout change that no refresh has seen yet: size, origin
// and monitors all describe the new layout (offsets never negative, never past the size).
TEST_F(MonitorsTest, LayoutTextIsConsistentBeforeTheNextRefresh) {
  std::string err;
  AddRightMonitor();
  ASSERT_TRUE(SelectMonitor(0, err));
  desk.AddMonitor({-1000, 0, 1000, 700});
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 3 4200 1080 1000 0 1920 1080 2920 0 1280 1024 0 0 1000 700");
  // The kept target is still the old desktop until a refresh.
  ExpectRect(Current().Rect, 0, 0, 3200, 1080);

  desk.FailAlways("GetSystemMetrics", true);  // no interactive desktop any more
  EXPECT_EQ(Layout(), "MONITOR_LAYOUT 0 0 0");
}

TEST_F(MonitorsTest, ListMonitorsPrintsOneLinePerEntry) {
  desk.AddMonitor({-1280, -200, 1280, 1024}, "\\\\.\\DISPLAY9");
  TKvmLogCapture stdoutLog;
  ListMonitors();
  EXPECT_EQ(stdoutLog.Text(),
            "0: Entire virtual desktop 3200x1280 origine -1280,-200\n"
            "1: \\\\.\\DISPLAY1 1920x1080 origine 0,0\n"
            "2: \\\\.\\DISPLAY9 1280x1024 origine -1280,-200\n");
}

// Capture, cursor and connection threads read and refresh the target together.
TEST_F(MonitorsTest, ConcurrentReadersAndRefreshes) {
  // Small monitors: every layout change repaints the simulated screen.
  desk.ClearMonitors();
  desk.AddMonitor({0, 0, 64, 48});
  uint64_t second = desk.AddMonitor({64, 0, 32, 32}, "\\\\.\\DISPLAY2");
  std::string err;
  ASSERT_TRUE(SelectMonitor(2, err));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread capture([&] {
    while (!stop) {
      RefreshCurrentMonitor();
      desk.clock.Advance(250);
    }
  });
  std::thread reader([&] {
    while (!stop) {
      TKvmMonitor m;
      GetCurrentMonitor(m);
      if (m.Handle != second || m.Name != "\\\\.\\DISPLAY2") ++bad;
      std::string text;
      MonitorLayoutText(text);
      if (text.rfind("MONITOR_LAYOUT ", 0) != 0) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    desk.MoveMonitor(second, {64 + i % 2 * 100, 0, 32, 32});
    std::this_thread::yield();
  }
  stop = true;
  capture.join();
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
