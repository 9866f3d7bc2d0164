#include "kvm_x11_display.h"

#include <X11/Xlib-xcb.h>
#include <fcntl.h>
#include <signal.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kvm_base.h"
#include "kvm_platform.h"

// Last: Xlib's internal header, for the display lock (LockDisplay), the output buffer's
// bounds and BUFSIZE only.
#include <X11/Xlibint.h>

// libX11's hook that gives a new display its lock, set by XInitThreads. Exported by the
// library but declared in none of its headers; see InitDisplayLockAndExitHandler below for
// why we wrap it.
extern "C" int (*_XInitDisplayLock_fn)(Display* display);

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

// The after-function of a lost display (see OnConnectionLost): drops what the request
// function just queued.
int DropQueuedRequests(Display* display) {
  LockDisplay(display);
  display->bufptr = display->buffer;
  UnlockDisplay(display);
  return 0;
}

void OnConnectionLost(Display* display, void* broken) {
  // Xlib released the display lock before calling us, yet the call that met the error
  // releases it again when we return: take it back so that the two balance.
  LockDisplay(display);
  // The loss may be met while libxcb holds the socket (Xlib's buffer is then empty and of no
  // size, bufmax == buffer): inside XOpenDisplay, right after libxcb's own BIG-REQUESTS
  // query, or after any request libxcb sent itself. Xlib cannot take the socket back from a
  // broken connection, so its next request would be refused a buffer (_XGetRequest answers
  // null, which the request functions write through) and end the process all the same.
  // Give that buffer the smallest size Xlib ever allocates: what is queued there is never
  // sent, as _XSend sends nothing on a display with an I/O error.
  if (display->bufmax == display->buffer && display->bufptr == display->buffer)
    display->bufmax = display->buffer + BUFSIZE;
  // Nor does Xlib ever empty the buffer of a lost display again, so a buffer's worth of
  // further requests would leave the next one without room, with the same end. Every request
  // function ends by calling the display's after-function: ours drops what was queued. Set
  // as XSetAfterFunction would (which takes the lock we hold): in Xlib's place while Xlib
  // has lent it to its own sequence syncing.
  if (display->flags & XlibDisplayPrivSync) display->savedsynchandler = &DropQueuedRequests;
  else display->synchandler = &DropQueuedRequests;
  if (broken) static_cast<std::atomic<bool>*>(broken)->store(true);
  const char* name = DisplayString(display);
  KvmLog(std::string("[x11] Connection to the X server lost: ") + (name ? name : ""));
}

// A server can go away while XOpenDisplay is still talking to it: after the socket connected
// and the setup was read, XOpenDisplay makes requests of its own (big requests, the default
// GCs, the RESOURCE_MANAGER property, XKB) and an I/O error on any of them runs the display's
// exit handler, which is still Xlib's default, exit(1): XSetIOErrorExitHandler can only be
// called once XOpenDisplay has returned.
//
// So the exit handler is installed from inside XOpenDisplay, through the one hook it calls
// on every new display before its first request: the lock initialiser XInitThreads put in
// _XInitDisplayLock_fn (libX11 1.8 stores the default exit handler just before calling it,
// and sends nothing before it; the exit handler cannot be set earlier). Our wrapper calls the
// original, then, when this thread is opening a display through OpenDisplay(), installs
// OnConnectionLost with the open's flag. An I/O error during the open then takes the same
// path as one on an open connection: the flag is set, the handler returns, every later
// request of XOpenDisplay fails at once (the display carries Xlib's I/O error flag: nothing
// is sent, replies read as failures) and XOpenDisplay returns the broken display, which
// OpenDisplay closes at once. Nothing unwinds through Xlib, every lock is taken and released
// by Xlib's own code in its own order, and the display is freed by XCloseDisplay like any
// other broken one, on the thread that met the error (Xlib leaves a lost display locked for
// that thread only). The normal path pays one thread_local test per display opened.
//
// Displays opened in any other way, or on a thread not inside OpenDisplay(), get the
// original initialiser only. The wrapper is installed once, right after XInitThreads and
// before this file opens any display; a second XInitThreads returns at once and leaves it.
// The tests drop a fake server at each request XOpenDisplay makes, so a libX11 that
// reordered its open would be caught there.
thread_local std::atomic<bool>* opening_broken = nullptr;  // set only inside OpenDisplay()
int (*xlib_init_display_lock)(Display*) = nullptr;

int InitDisplayLockAndExitHandler(Display* display) {
  const int status = xlib_init_display_lock(display);
  if (status == 0 && opening_broken)
    XSetIOErrorExitHandler(display, &OnConnectionLost, opening_broken);
  return status;
}

void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    if (_XInitDisplayLock_fn && _XInitDisplayLock_fn != &InitDisplayLockAndExitHandler) {
      xlib_init_display_lock = _XInitDisplayLock_fn;
      _XInitDisplayLock_fn = &InitDisplayLockAndExitHandler;
    }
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

// Opens `name` (DISPLAY when null) with OnConnectionLost as its exit handler from its first
// request on, setting `*broken` when the connection is lost. A display lost while being
// opened is closed here: null, as for any display that cannot be opened.
Display* OpenDisplay(const char* name, std::atomic<bool>* broken) {
  InitXlibOnce();
  broken->store(false);
  opening_broken = broken;
  Display* display = XOpenDisplay(name);
  opening_broken = nullptr;
  if (!display) return nullptr;
  fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);  // no program we start inherits it
  // Without the hook (XInitThreads failed), the handler can only be installed now.
  if (!xlib_init_display_lock) XSetIOErrorExitHandler(display, &OnConnectionLost, broken);
  if (broken->load()) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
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

// The platform's clock: tests step it over the reopen interval.
uint64_t NowMs() { return KvmPlatform().Clock->NowMs(); }

}  // namespace

Display* KvmX11Display() {
  ThreadConnection& c = connection;
  if (c.display && !c.broken) return c.display;
  if (c.display) c.Close();  // broken: a new one is tried at once
  else if (NowMs() < c.retry_after) return nullptr;
  c.display = OpenDisplay(nullptr, &c.broken);
  if (!c.display) {
    c.retry_after = NowMs() + KvmX11ReopenIntervalMs;
    return nullptr;
  }
  c.id = next_connection_id.fetch_add(1);
  c.retry_after = 0;
  return c.display;
}

uint64_t KvmX11ConnectionId() { return connection.id; }

bool KvmX11ConnectionBroken() { return connection.display && connection.broken; }

void* KvmX11WaitReply(Display* display, unsigned int sequence, xcb_generic_error_t** error,
                      int64_t spinUs) {
  xcb_connection_t* c = XGetXCBConnection(display);
  *error = nullptr;
  void* reply = nullptr;
  // On a single processor the server cannot answer while we spin.
  static const bool spin = std::thread::hardware_concurrency() > 1;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::microseconds(spin ? spinUs : 0);
  // xcb_poll_for_reply reads what has arrived without blocking; it answers 1 on a failed
  // connection too.
  bool answered = xcb_poll_for_reply(c, sequence, &reply, error) != 0;
  while (!answered && Clock::now() < until) answered = xcb_poll_for_reply(c, sequence, &reply, error) != 0;
  if (!answered) reply = xcb_wait_for_reply(c, sequence, error);
  if (!reply && xcb_connection_has_error(c)) XSync(display, False);  // Xlib meets the failure too
  return reply;
}

bool KvmX11DisplayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  std::atomic<bool> broken{false};
  Display* probe = OpenDisplay(nullptr, &broken);
  if (!probe) return false;
  XCloseDisplay(probe);
  return true;
}

Display* KvmX11OpenDisplay(const char* name, std::atomic<bool>* broken) {
  // The open's own flag until the caller's takes over: `broken` may be null.
  std::atomic<bool> lost{false};
  Display* display = OpenDisplay(name, &lost);
  if (display) XSetIOErrorExitHandler(display, &OnConnectionLost, broken);
  return display;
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
