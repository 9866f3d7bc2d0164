// The x11 capture services (screen, GDI, duplication) on a real X server: an Xvfb started
// by the tests. Skipped only when the Xvfb binary is missing.
#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "kvm_xvfb.h"

namespace {

TEST(KvmXvfbTest, StartsAcceptsClientsAndRestoresDisplayWhenStopped) {
  if (!KvmOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  setenv("DISPLAY", ":unused", 1);
  {
    TKvmXvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.Running());
    EXPECT_GE(xvfb.Number(), 90);
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), xvfb.Name());
    ::Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 640);
    EXPECT_EQ(DisplayHeight(display, DefaultScreen(display)), 480);
    // A second server picks another free display.
    TKvmXvfb other(320, 240);
    ASSERT_TRUE(other.Running());
    EXPECT_NE(other.Number(), xvfb.Number());
    other.Stop();
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), xvfb.Name());
    XCloseDisplay(display);
  }
  EXPECT_EQ(std::string(std::getenv("DISPLAY")), ":unused");
  unsetenv("DISPLAY");
}

}  // namespace
