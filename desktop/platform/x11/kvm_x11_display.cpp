#include "kvm_x11_display.h"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "kvm_base.h"

// Last: Xlib's internal header, for the display lock (LockDisplay) only.
#include <X11/Xlibint.h>

namespace {

// The first error seen on this thread while a trap is active; -1 when no trap is active.
thread_local int trapped_error = -1;

int OnXError(Display*, XErrorEvent* event) {
  if (trapped_error == 0) trapped_error = event->error_code;
  return 0;  // never exit: an untrapped error is simply ignored
}

// Xlib's default prints a line on stderr and ends the process. Ours returns, so that the
// connection's exit handler runs: ours marks the connection broken, the default (on
// connections that did not ask to survive) still ends the process.
int OnIoError(Display*) { return 0; }

void OnConnectionLost(Display* display, void* broken) {
  // Xlib released the display lock before calling us, yet the call that met the error
  // releases it again when we return: take it back so that the two balance.
  LockDisplay(display);
  if (broken) static_cast<std::atomic<bool>*>(broken)->store(true);
  const char* name = DisplayString(display);
  KvmLog(std::string("[x11] Connection to the X server lost: ") + (name ? name : ""));
}

void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&OnXError);
    XSetIOErrorHandler(&OnIoError);
    // A request written to a server that went away must fail with EPIPE, not end the
    // process with SIGPIPE. A disposition the program chose itself is left alone.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::atomic<uint64_t> next_connection_id{1};

struct ThreadConnection {
  Display* display = nullptr;
  uint64_t id = 0;
  std::atomic<bool> broken{false};  // set by OnConnectionLost, on this thread
  uint64_t retry_after = 0;         // tick before which no open is tried; 0 at once

  void Close() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    id = 0;
    broken = false;
  }
  ~ThreadConnection() { Close(); }
};

thread_local ThreadConnection connection;

}  // namespace

Display* KvmX11Display() {
  ThreadConnection& c = connection;
  if (c.display && !c.broken) return c.display;
  if (c.display) c.Close();  // broken: a new one is tried at once
  else if (KvmTickMs() < c.retry_after) return nullptr;
  InitXlibOnce();
  c.display = XOpenDisplay(nullptr);
  if (!c.display) {
    c.retry_after = KvmTickMs() + KvmX11ReopenIntervalMs;
    return nullptr;
  }
  c.id = next_connection_id.fetch_add(1);
  c.retry_after = 0;
  XSetIOErrorExitHandler(c.display, &OnConnectionLost, &c.broken);
  return c.display;
}

uint64_t KvmX11ConnectionId() { return connection.id; }

bool KvmX11ConnectionBroken() { return connection.display && connection.broken; }

bool KvmX11DisplayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  InitXlibOnce();
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) return false;
  XSetIOErrorExitHandler(probe, &OnConnectionLost, nullptr);
  XCloseDisplay(probe);
  return true;
}

void KvmX11SurviveIoErrors(Display* display, std::atomic<bool>* broken) {
  InitXlibOnce();
  if (display) XSetIOErrorExitHandler(display, &OnConnectionLost, broken);
}

TKvmX11ErrorTrap::TKvmX11ErrorTrap(Display* display) : display_(display), saved_(trapped_error) {
  InitXlibOnce();
  if (display_) XSync(display_, False);  // errors of earlier requests are not ours
  trapped_error = 0;
}

TKvmX11ErrorTrap::~TKvmX11ErrorTrap() {
  if (display_) XSync(display_, False);
  trapped_error = saved_;
}

int TKvmX11ErrorTrap::Error() {
  if (display_) XSync(display_, False);
  return trapped_error;
}

Display* KvmX11DisplayWith(TKvmX11ExtensionProbe& probe, bool (*query)(Display*)) {
  Display* dpy = KvmX11Display();
  if (!dpy) return nullptr;
  const uint64_t id = KvmX11ConnectionId();
  if (probe.ConnectionId != id) {
    probe.ConnectionId = id;
    probe.Usable = query(dpy);
  }
  return probe.Usable ? dpy : nullptr;
}
