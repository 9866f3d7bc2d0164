// kvm_xvfb_monitors: a private Xvfb whose RANDR monitors and screen size a test changes at
// run time, for the tests of the x11 services on several monitors.
//
// Xvfb has one output ("screen"), but RANDR 1.5 lets any client define monitors: a monitor
// bound to the output stands in for the output's own automatic monitor, one bound to no
// output is virtual. The screen is resized the way a user does it on real hardware: by
// switching the output to a mode of another size (the server then resizes the screen to the
// mode). Xvfb never grows the screen past its starting size.
//
// Changes go through a connection of the fixture's own (Control()) and are synced: once a
// call returns, every other connection sees the new layout in its next request. A test skips
// only when the Xvfb binary is missing:
//
//   TKvmXvfbMonitors x(640, 480);
//   if (x.Missing()) GTEST_SKIP() << "Xvfb is not installed";
//   ASSERT_TRUE(x.Running());
//   ASSERT_TRUE(x.SetMonitor("LEFT", 0, 0, 400, 300, true));
//
// DISPLAY names the server while the object lives (see kvm_xvfb.h). Not thread-safe: use
// it from the test's main thread; X errors on the control connection are trapped, never
// fatal.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvm_xvfb.h"

class TKvmXvfbMonitors {
 public:
  // One monitor as RANDR lists it.
  struct Monitor {
    std::string Name;
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool Primary = false;
    int Outputs = 0;         // 0 for a virtual monitor
    bool Automatic = false;  // the output's own monitor, made by the server
  };

  // Starts the server (width x height x 24) and opens the control connection.
  TKvmXvfbMonitors(int width, int height);
  ~TKvmXvfbMonitors();
  TKvmXvfbMonitors(const TKvmXvfbMonitors&) = delete;
  TKvmXvfbMonitors& operator=(const TKvmXvfbMonitors&) = delete;

  bool Missing() const { return server_->Missing(); }
  bool Running() const { return server_->Running() && control_ != nullptr; }
  const std::string& Name() const { return server_->Name(); }
  ::Display* Control() const { return control_; }

  // Defines monitor `name`, or moves it (RANDR then lists it last; its name atom, the
  // services' handle, stays), on the output when `onOutput`, else virtual. The physical size is 1
  // mm per pixel. False when the server refused it.
  bool SetMonitor(const std::string& name, int x, int y, int width, int height,
                  bool onOutput = false);
  // Removes monitor `name`; false when there is none.
  bool DeleteMonitor(const std::string& name);
  // Switches the output to a width x height mode (created on first use); the screen takes
  // that size. False when the server refused it (larger than the starting size).
  bool SetScreenSize(int width, int height);
  // Back to the start: no monitor but the output's own, the starting size.
  bool Reset();

  // The monitors in RANDR's order (XRRGetMonitors on the control connection): the active
  // ones, or all of them.
  std::vector<Monitor> Monitors(bool activeOnly = true);
  // The screen's size now (the root window's geometry).
  void ScreenSize(int* width, int* height);
  // The name atom of `name` on this server (the handle the x11 services use).
  uint64_t Atom(const std::string& name);

  // Fills a rectangle of the root window with 0xRRGGBB; returns once it is drawn.
  void Fill(int x, int y, int width, int height, uint32_t rgb);

 private:
  std::unique_ptr<TKvmXvfb> server_;
  ::Display* control_ = nullptr;
  int width_ = 0, height_ = 0;  // the starting size
};

// Switches the output of the Xvfb behind `display` to a width x height mode (created on first
// use) and fits the screen to it, holding the output's picture at every step; synced, like the
// fixture's changes. False when the server refused it (larger than the starting size). What
// SetScreenSize does, for a program with a connection of its own (the picture test's scene).
bool KvmXvfbSetScreenSize(::Display* display, int width, int height);
