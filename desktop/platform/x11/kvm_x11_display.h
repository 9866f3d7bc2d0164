// kvm_x11_display: the X connections of the x11 platform services.
//
// Each thread that uses the X11 services gets its own connection to the display named by
// DISPLAY, opened on first use and closed when the thread ends, so no two threads ever share
// an Xlib connection and no lock is needed around Xlib calls. The capture thread, the
// connection threads that inject input and the clipboard thread thus each talk to the server
// on their own connection.
//
// X protocol errors never end the process: a process-wide handler records the error code on
// the connection's thread, and a TKvmX11ErrorTrap lets a caller ask whether the calls it made
// failed.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

// This thread's connection, opened on first use; null when the display cannot be opened
// (no DISPLAY, or the server refuses). Not to be used from another thread.
Display* KvmX11Display();

// True when DISPLAY names a display this process can open (opens and closes a test
// connection; call at start-up, not per frame).
bool KvmX11DisplayAvailable();

// Records X errors raised by the calls made while it lives (on this thread's connection).
// Error() syncs with the server first, so every request made so far has been answered.
class TKvmX11ErrorTrap {
 public:
  explicit TKvmX11ErrorTrap(Display* display);
  ~TKvmX11ErrorTrap();
  TKvmX11ErrorTrap(const TKvmX11ErrorTrap&) = delete;
  TKvmX11ErrorTrap& operator=(const TKvmX11ErrorTrap&) = delete;

  // The first error code since construction (0 = none), after an XSync.
  int Error();

 private:
  Display* display_;
  int saved_;
};
