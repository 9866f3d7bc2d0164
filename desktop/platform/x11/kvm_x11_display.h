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
//
// A broken connection (the server went away, the socket failed) does not end the process
// either, as Xlib's default would: the connection is marked broken, every request on it
// fails from then on (replies read as failures, nothing is sent), and the next
// KvmX11Display() of its thread closes it and opens a new one. Whatever a service made on the
// old connection (segments, damage objects) is recognised as stale by its connection id.
// For the same reason the first use of Xlib here sets SIGPIPE to be ignored when the program
// left it at its default: a write to a server that went away then fails instead of ending
// the process. A server that goes away while a connection is still being opened
// (XOpenDisplay makes requests of its own before it returns) does not end the process
// either: that open fails like any other.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>

// How long a thread waits before trying again to open a display that could not be opened.
// Opening costs little when the server is gone (the socket is refused at once), but the
// capture thread asks for its connection several times per frame.
inline constexpr uint64_t KvmX11ReopenIntervalMs = 1000;

// This thread's connection, opened on first use. When it broke, it is closed here and a new
// one opened; when none can be opened (no DISPLAY, the server refuses or is gone), null, and
// no new attempt is made for KvmX11ReopenIntervalMs of the platform's clock. Not to be used
// from another thread.
Display* KvmX11Display();

// The id of this thread's current connection: unique in the process, never reused (a new
// connection may get the address of a closed one, never its id); 0 when the thread has
// none. Never opens a connection.
uint64_t KvmX11ConnectionId();

// What one thread knows of an X extension on its current connection. The service that
// needs the extension keeps one per thread (thread_local); it is asked again whenever the
// thread's connection changes.
struct TKvmX11ExtensionProbe {
  uint64_t ConnectionId = 0;  // the connection `Usable` was found on; 0 = not asked yet
  bool Usable = false;
};

// This thread's connection when `query` answers true on it (asked once per connection and
// remembered in `probe`); null when the display or the extension is missing.
Display* KvmX11DisplayWith(TKvmX11ExtensionProbe& probe, bool (*query)(Display*));

// True when this thread's current connection broke (every request on it fails until
// KvmX11Display() replaces it).
bool KvmX11ConnectionBroken();

// Waits for the reply (or error) to request `sequence`, already flushed, on `display`, this
// thread's connection through XCB. The replies waited for here (the server copying a band or
// a rectangle of the screen) usually come within tens of microseconds, less than it costs to
// put the thread to sleep and wake it again, so the reply is first looked for without
// sleeping, for at most KvmX11ReplySpinUs, and only then waited for in poll(). Null when
// the server answered with an error (in `*error`, which the caller frees) or the connection
// failed; Xlib is then made to notice the failure, so KvmX11ConnectionBroken() answers true.
// A caller to whom processor time matters more than the wake-up's delay passes spinUs 0.
inline constexpr int64_t KvmX11ReplySpinUs = 200;
void* KvmX11WaitReply(Display* display, unsigned int sequence, xcb_generic_error_t** error,
                      int64_t spinUs = KvmX11ReplySpinUs);

// True when DISPLAY names a display this process can open (opens and closes a test
// connection; call at start-up, not per frame). False as well when the server went away
// while the test connection was being opened.
bool KvmX11DisplayAvailable();

// Opens the display `name` (DISPLAY when null) for a caller that keeps its own connection:
// from its first request on, an I/O error on it never ends the process. A display lost
// while being opened is closed again and null returned, as for one that cannot be opened.
// Once open, a lost connection sets `*broken` (when not null) and logs one line, as
// KvmX11SurviveIoErrors does; `broken` must outlive the connection. The caller closes the
// display with XCloseDisplay, on the thread that uses it (Xlib leaves a lost display locked
// for the thread that met the loss). Any thread may open one.
Display* KvmX11OpenDisplay(const char* name, std::atomic<bool>* broken);

// Keeps a broken `display` from ending the process: from then on an I/O error on it sets
// `*broken` (when not null) and logs one line, and the calls on it fail instead. For
// connections opened outside KvmX11Display() with XOpenDisplay (the clipboard's own;
// KvmX11OpenDisplay covers the open as well); `broken` must outlive the connection.
void KvmX11SurviveIoErrors(Display* display, std::atomic<bool>* broken);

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
