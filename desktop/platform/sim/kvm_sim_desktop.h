// kvm_sim_desktop: the core of the simulated Windows desktop used by the tests.
//
// It holds what several simulated services share: the millisecond clock that tests move,
// the monitors in virtual-desktop coordinates (any layout, negative origins included), the
// pixels of the virtual screen, and failure injection by operation name. The simulated
// services (sim/kvm_sim_<service>.h) are built on one TKvmSimDesktop and implement the
// platform interfaces from it; tests install the services they need with TKvmPlatformScope.
//
// A test paints pixels and reads back frames in a line or two:
//   TKvmSimDesktop desk;                       // one 1920x1080 primary monitor at (0, 0)
//   desk.Fill({0, 0, 256, 256}, 255, 0, 0);    // a red tile
//   desk.clock.Advance(1000);
//
// Thread rules: every public member function is safe from any thread (one lock inside).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvm_platform.h"

struct TKvmSimRect {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
};

struct TKvmSimMonitor {
  uint64_t Handle = 0;  // never 0 for a monitor
  std::string Name;     // device name, e.g. "\\.\DISPLAY1"
  TKvmSimRect Rect;     // virtual-desktop coordinates
  bool Primary = false;
};

class TKvmSimClock final : public IKvmClock {
 public:
  uint64_t NowMs() override;
  void Set(uint64_t ms);
  void Advance(uint64_t ms);

 private:
  std::mutex mu_;
  uint64_t now_ = 1000000;  // guarded by mu_; starts well above 0 like an uptime
};

class TKvmSimDesktop {
 public:
  // One primary monitor of 1920x1080 at (0, 0), painted black.
  TKvmSimDesktop();
  TKvmSimDesktop(const TKvmSimDesktop&) = delete;
  TKvmSimDesktop& operator=(const TKvmSimDesktop&) = delete;

  TKvmSimClock clock;

  // --- Monitors. The virtual screen is the bounding box of all monitors; changing the
  // layout keeps the pixels at their virtual-desktop positions where they still exist and
  // paints new area black. Handles are unique for the life of the desktop.
  uint64_t AddMonitor(const TKvmSimRect& rect, const std::string& name = "", bool primary = false);
  bool MoveMonitor(uint64_t handle, const TKvmSimRect& rect);
  bool RemoveMonitor(uint64_t handle);
  // Attaches a monitor with a given handle again (a display re-plugged that the system gives
  // its old handle). False when the handle is 0 or already attached.
  bool AttachMonitor(const TKvmSimMonitor& monitor);
  void ClearMonitors();
  std::vector<TKvmSimMonitor> Monitors() const;
  // Bounding box of the monitors; all zero when there is none.
  TKvmSimRect VirtualScreen() const;
  // Incremented on every layout change.
  uint64_t LayoutGeneration() const;

  // --- Pixels of the virtual screen, in virtual-desktop coordinates, as B, G, R, A bytes.
  // Areas outside the virtual screen are clipped.
  void Fill(const TKvmSimRect& rect, uint8_t r, uint8_t g, uint8_t b);
  void SetPixel(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b);
  // The B, G, R, A bytes at (x, y); 0 outside the screen.
  uint32_t PixelBgra(int32_t x, int32_t y) const;
  // Copies a rectangle as tightly packed B, G, R, A rows; pixels outside the screen are 0.
  std::vector<uint8_t> ReadBgra(const TKvmSimRect& rect) const;
  // Incremented on every pixel change.
  uint64_t PaintGeneration() const;

  // --- Failure injection. FailNext("CreateDIBSection", 2) makes the next two calls of that
  // simulated operation fail; ShouldFail consumes one. Calls(op) counts every ShouldFail
  // check of that name, failed or not, so a test can see an operation was attempted.
  void FailNext(const std::string& op, int count = 1);
  void FailAlways(const std::string& op, bool on);
  bool ShouldFail(const std::string& op);
  uint64_t Calls(const std::string& op) const;

  // --- Pointer and workstation, shared by the simulated cursor, input and session. The
  // pointer starts at (0, 0); absolute moves of the simulated input set it, and the
  // simulated cursor reports it. Locking the workstation makes "Winlogon" the input desktop
  // of the simulated session and blocks the simulated input until Unlock.
  void SetPointer(int32_t x, int32_t y);
  void Pointer(int32_t& x, int32_t& y) const;
  void SetWorkstationLocked(bool locked);
  bool WorkstationLocked() const;

 private:
  void RelayoutLocked(const TKvmSimRect& oldScreen);
  // Allocates the pixels (black) on first paint.
  void MaterializeLocked(const TKvmSimRect& screen);
  TKvmSimRect ScreenLocked() const;

  mutable std::mutex mu_;
  // guarded by mu_
  std::vector<TKvmSimMonitor> monitors_;
  uint64_t nextHandle_ = 0x10001;
  uint64_t layoutGen_ = 0;
  uint64_t paintGen_ = 0;
  // ScreenLocked() sized, row-major, B G R A in memory order; empty until the first paint,
  // which reads as black.
  std::vector<uint32_t> pixels_;
  std::map<std::string, int> failNext_;
  std::map<std::string, bool> failAlways_;
  std::map<std::string, uint64_t> calls_;
  int32_t pointerX_ = 0, pointerY_ = 0;
  bool locked_ = false;
};
