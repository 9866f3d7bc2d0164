// The x11 capture paths against the bare shared-memory read of the screen, in the same run:
//   BM_X11RawShmGet/W/H           one XShmGetImage of W x H root pixels (the baseline)
//   BM_X11CaptureGdi/W/H          a frame through the GDI capture over the x11 GDI service,
//                                 24-bit DIB to TRgbFrame included (goal: within 1.3x)
//   BM_X11DuplicationOneTile/W/H  a frame through the duplication module's flat interface
//                                 over the x11 duplication service when one 256 x 256
//                                 rectangle changed, into the caller's kept output
//                                 (KVM_DXGI_OUT_KEPT: only the rectangle is written there)
//                                 (goal: under a quarter of the baseline)
//   BM_X11DuplicationOneTileInModule/W/H  the same frame left in the module's session (what
//                                 the desktop composition reads), without any copy out
//   BM_X11PointerQuery            one XQueryPointer round trip (the cursor baseline)
//   BM_X11CursorInfo              the cursor service's per-frame question, cursor unchanged:
//                                 the position only, the image kept (goal: within 1.5x;
//                                 fetching the image as well made it about 2.2x)
// They run on the display DISPLAY names, whose screen must be at least W x H (an Xvfb
// :N -screen 0 1920x1080x24); without a usable DISPLAY they are not registered.
#include <benchmark/benchmark.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvm_capture_win.h"
#include "kvm_dxgi.h"
#include "kvm_dxgi_monitor.h"
#include "kvm_dxgi_session.h"
#include "kvm_monitors.h"
#include "kvm_x11_cursor.h"
#include "kvm_x11_display.h"
#include "kvm_x11_gdi.h"
#include "kvm_x11_platform.h"

namespace {

bool ScreenAtLeast(benchmark::State& state, Display* display) {
  if (!display || DisplayWidth(display, 0) < state.range(0) || DisplayHeight(display, 0) < state.range(1)) {
    state.SkipWithError("the screen is smaller than the size asked");
    return false;
  }
  return true;
}

void BM_X11RawShmGet(benchmark::State& state) {
  Display* display = KvmX11Display();
  if (!ScreenAtLeast(state, display)) return;
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  TKvmX11ShmImage image;
  if (!image.Reserve(display, size_t(w) * size_t(h) * 4) || !image.Shared()) {
    state.SkipWithError("no MIT-SHM");
    return;
  }
  for (auto _ : state) {
    if (!image.Read(0, 0, w, h, 0)) state.SkipWithError("XShmGetImage failed");
    benchmark::DoNotOptimize(image.Data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_X11CaptureGdi(benchmark::State& state) {
  Display* display = KvmX11Display();
  if (!ScreenAtLeast(state, display)) return;
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  TKvmX11Platform platform;
  KvmMonitorUnit().Reset();
  KvmCaptureUnit().Reset();
  std::string err;
  if (!SelectMonitor(0, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  TRgbFrame frame;
  for (auto _ : state) {
    if (!CaptureGdi(w, h, frame)) state.SkipWithError("CaptureGdi failed");
    benchmark::DoNotOptimize(frame.Pixels.data());
  }
  ReleaseGdiSurface();
  KvmCaptureUnit().Reset();
  KvmMonitorUnit().Reset();
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void DuplicationOneTile(benchmark::State& state, bool copyOut) {
  Display* display = KvmX11Display();
  if (!ScreenAtLeast(state, display)) return;
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  TKvmX11Platform platform;
  uint64_t monitor = 0;
  platform.Duplication.EnumMonitors([&](uint64_t m) {
    monitor = m;
    return false;
  });
  char err[256] = "";
  DxgiSession* session = nullptr;
  if (kvm_dxgi_open(monitor, &session, err, sizeof err) != 0) {
    state.SkipWithError(err);
    return;
  }
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
  kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h, 0, err, sizeof err);
  // The painter: another client, as an application would be.
  Display* painter = XOpenDisplay(nullptr);
  GC gc = DefaultGC(painter, 0);
  uint32_t colour = 0;
  size_t retries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    colour = (colour + 0x010203) & 0xffffff;
    XSetForeground(painter, gc, colour);
    XFillRectangle(painter, DefaultRootWindow(painter), gc, 512, 256, 256, 256);
    XSync(painter, False);
    state.ResumeTiming();
    // Until the frame shows the change: a capture that ran before the damage event reached
    // us counts too.
    for (;;) {
      const int32_t rc = copyOut ? kvm_dxgi_capture(session, out.data(), uint32_t(out.size()), w, h, KVM_DXGI_OUT_KEPT, err, sizeof err)
                                 : CaptureMonitorSession(session, w, h, nullptr, err, sizeof err);
      if (rc != 1) {
        state.SkipWithError("capture failed");
        break;
      }
      const uint8_t* p = &(copyOut ? out : session->RgbOutput)[(size_t(300) * size_t(w) + 600) * 3];
      if (p[0] == uint8_t(colour >> 16) && p[1] == uint8_t(colour >> 8) && p[2] == uint8_t(colour)) break;
      ++retries;
    }
  }
  state.counters["retries"] = double(retries);
  XCloseDisplay(painter);
  kvm_dxgi_close(session);
}

void BM_X11DuplicationOneTile(benchmark::State& state) { DuplicationOneTile(state, true); }
void BM_X11DuplicationOneTileInModule(benchmark::State& state) { DuplicationOneTile(state, false); }

void BM_X11PointerQuery(benchmark::State& state) {
  Display* display = KvmX11Display();
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask));
}

void BM_X11CursorInfo(benchmark::State& state) {
  TKvmX11Cursor cursor;
  TKvmCursorInfo info;
  if (!cursor.GetCursorInfo(info)) {
    state.SkipWithError("no XFIXES cursor");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cursor.GetCursorInfo(info));
}

// Registered only where an X display answers, so that the binary runs anywhere.
const bool registered = [] {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name || !KvmX11DisplayAvailable()) return false;
  benchmark::RegisterBenchmark("BM_X11RawShmGet", BM_X11RawShmGet)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_X11CaptureGdi", BM_X11CaptureGdi)->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_X11DuplicationOneTile", BM_X11DuplicationOneTile)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_X11DuplicationOneTileInModule", BM_X11DuplicationOneTileInModule)
      ->Args({1920, 1080})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_X11PointerQuery", BM_X11PointerQuery)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_X11CursorInfo", BM_X11CursorInfo)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
