// The X connections of the x11 services when the server goes away while a connection is
// being opened: XOpenDisplay makes requests of its own before it returns, and a server lost
// on any of them must fail that open, never end the process. A fake server drops the client
// at each of those requests in turn; the checks run in the test process itself, so a
// process that ends fails the test.
#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xatom.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "kvm_fake_x_server.h"
#include "kvm_log_capture.h"
#include "kvm_platform.h"
#include "kvm_sim_desktop.h"
#include "kvm_x11_display.h"
#include "kvm_xvfb.h"

namespace {

std::string LostLine(const TKvmFakeXServer& server) {
  return "[x11] Connection to the X server lost: " + server.Name();
}

// How many requests XOpenDisplay makes before it returns, on a server that answers them all.
int RequestsOfAnOpen() {
  TKvmFakeXServer server(TKvmFakeXServer::NeverDrop);
  if (!server.Running()) return -1;
  std::atomic<bool> broken{false};
  Display* display = KvmX11OpenDisplay(server.Name().c_str(), &broken);
  if (!display) return -1;
  const int requests = server.Requests();
  XCloseDisplay(display);
  return requests;
}

}  // namespace

TEST(X11DisplayTest, ServerLostAtAnyRequestOfTheOpenFailsTheOpen) {
  const int opening = RequestsOfAnOpen();
  ASSERT_GE(opening, 1) << "the fake server must be opened with at least one request";
  // DropAtSetup: xcb itself fails the connection (no I/O error reaches Xlib). Then every
  // request XOpenDisplay makes, the first one included.
  for (int drop = TKvmFakeXServer::DropAtSetup; drop <= opening; ++drop) {
    SCOPED_TRACE("dropped at request " + std::to_string(drop));
    TKvmFakeXServer server(drop);
    ASSERT_TRUE(server.Running());
    TKvmLogCapture log;
    std::atomic<bool> broken{false};
    EXPECT_EQ(KvmX11OpenDisplay(server.Name().c_str(), &broken), nullptr);
    EXPECT_FALSE(broken) << "a failed open must not touch the caller's flag";
    EXPECT_EQ(server.Drops(), 1);
    EXPECT_EQ(server.Requests(), drop);
    // The loss was met inside XOpenDisplay and handled as a lost connection.
    EXPECT_EQ(log.Logged(LostLine(server)), drop > 0);
  }
}

TEST(X11DisplayTest, OpenDisplaySurvivesALaterLossAndFlagsIt) {
  // Dropped at the first request after the open (XCloseDisplay's own), and dropped while
  // the caller uses the connection: the loss is flagged and logged, the process goes on.
  const int opening = RequestsOfAnOpen();
  ASSERT_GE(opening, 1);
  {
    TKvmFakeXServer server(opening + 1);
    TKvmLogCapture log;
    Display* display = KvmX11OpenDisplay(server.Name().c_str(), nullptr);
    ASSERT_NE(display, nullptr);
    XCloseDisplay(display);
    EXPECT_EQ(server.Drops(), 1);
    EXPECT_TRUE(log.Logged(LostLine(server)));
  }
  {
    TKvmFakeXServer server(TKvmFakeXServer::NeverDrop);
    std::atomic<bool> broken{false};
    Display* display = KvmX11OpenDisplay(server.Name().c_str(), &broken);
    ASSERT_NE(display, nullptr);
    XSync(display, False);
    EXPECT_FALSE(broken);
    server.DropClient();
    EXPECT_EQ(server.Drops(), 1);
    XSync(display, False);
    EXPECT_TRUE(broken);
    XCloseDisplay(display);
  }
}

TEST(X11DisplayTest, ALostConnectionTakesAnyNumberOfFurtherRequests) {
  // Xlib sends nothing more on a lost connection and never empties its buffer again: once a
  // buffer's worth of requests is queued, the next request finds no room and writes through
  // a null pointer. Checked with the loss seen by a sync, and seen while a full buffer was
  // being written; each time followed by far more requests than the buffer holds.
  for (const bool seenBySync : {true, false}) {
    SCOPED_TRACE(seenBySync ? "seen by a sync" : "seen by a write");
    TKvmFakeXServer server(TKvmFakeXServer::NeverDrop);
    std::atomic<bool> broken{false};
    Display* display = KvmX11OpenDisplay(server.Name().c_str(), &broken);
    ASSERT_NE(display, nullptr);
    XSync(display, False);
    server.DropClient();
    const unsigned char text[] = "abcdefgh";
    auto requests = [&] {
      for (int i = 0; i < 20000; ++i)
        XChangeProperty(display, DefaultRootWindow(display), XA_PRIMARY, XA_STRING, 8, PropModeReplace, text, 8);
    };
    if (seenBySync) XSync(display, False);
    requests();
    EXPECT_TRUE(broken);
    requests();
    XSync(display, False);
    XCloseDisplay(display);
  }
}

TEST(X11DisplayTest, WaitedReplyArrivesOrTheLossIsFlagged) {
  // A reply the server sends is returned; a server that goes away instead fails the wait
  // and Xlib learns of it, so the connection is flagged broken as after any lost request.
  const int opening = RequestsOfAnOpen();
  ASSERT_GE(opening, 1);
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "answered");
    TKvmFakeXServer server(drop ? opening + 1 : TKvmFakeXServer::NeverDrop);
    TKvmLogCapture log;
    std::atomic<bool> broken{false};
    Display* display = KvmX11OpenDisplay(server.Name().c_str(), &broken);
    ASSERT_NE(display, nullptr);
    xcb_connection_t* c = XGetXCBConnection(display);
    const unsigned int sequence = xcb_get_input_focus(c).sequence;
    xcb_flush(c);
    xcb_generic_error_t* error = nullptr;
    void* reply = KvmX11WaitReply(display, sequence, &error);
    EXPECT_EQ(reply != nullptr, !drop);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(broken.load(), drop);
    EXPECT_EQ(log.Logged(LostLine(server)), drop);
    std::free(reply);
    XCloseDisplay(display);
  }
}

TEST(X11DisplayTest, ThreadConnectionLostWhileOpeningWaitsThenReconnects) {
  TKvmXvfb& xvfb = TKvmXvfb::Shared();  // started first: it points DISPLAY at itself
  const std::string live = xvfb.Running() ? xvfb.Name() : std::string();
  TKvmFakeXServer server(1);
  ASSERT_TRUE(server.Running());
  setenv("DISPLAY", server.Name().c_str(), 1);
  // The reopen interval runs on the platform's clock: this one moves only when told.
  TKvmSimClock clock;
  TKvmPlatform platform = KvmPlatform();
  platform.Clock = &clock;
  TKvmPlatformScope scope(platform);

  // One thread throughout, for its own connection state. DISPLAY is changed on it: the
  // only other thread, the fake server's, reads no environment.
  std::thread worker([&] {
    EXPECT_EQ(KvmX11Display(), nullptr);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Drops(), 1);
    EXPECT_EQ(KvmX11ConnectionId(), 0u);
    EXPECT_FALSE(KvmX11ConnectionBroken());
    // Within the interval, no new attempt.
    EXPECT_EQ(KvmX11Display(), nullptr);
    EXPECT_EQ(server.Connections(), 1);

    EXPECT_FALSE(KvmX11DisplayAvailable());
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Drops(), 2);

    if (live.empty()) return;  // no Xvfb: the reconnection cannot be shown
    setenv("DISPLAY", live.c_str(), 1);
    EXPECT_TRUE(KvmX11DisplayAvailable());
    // A display is there again, but not before the interval is over.
    clock.Advance(KvmX11ReopenIntervalMs - 1);
    EXPECT_EQ(KvmX11Display(), nullptr);
    clock.Advance(1);
    Display* display = KvmX11Display();
    ASSERT_NE(display, nullptr);
    EXPECT_NE(KvmX11ConnectionId(), 0u);
    EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 1920);
    XSync(display, False);
    EXPECT_FALSE(KvmX11ConnectionBroken());
  });
  worker.join();
  if (!live.empty()) setenv("DISPLAY", live.c_str(), 1);
  if (xvfb.Missing()) GTEST_SKIP() << "Xvfb is not installed: reconnection not checked";
  EXPECT_TRUE(xvfb.Running());
}
