// What the real program (build/app/vimbrix-server, a child process) costs in its steady
// states, each figure against a baseline measured in the same run. Every benchmark starts its
// own Xvfb at 1920 x 1080 x 24; the program runs with --quality 65 --no-adaptive
// --native-resolution and one viewer that acknowledges every batch at once. Processor time
// and page faults are the kernel's counts for the program (its threads' schedstat, and
// /proc/<pid>/stat), capture cycles the program's own metrics file.
//   BM_E2EIdle/0,1,2   the screen does not change, --fps 60, back-end auto (the duplication
//                      path), gdi, dxgi: cpu_pct (of one core; goal for auto: under 2) and
//                      cpu_us_per_cycle; baseline_us is one full-screen XShmGetImage (wall
//                      time, the X server's copy included) plus one memcmp of a 1920 x 1080
//                      frame with an equal one, which is all the gdi path has to do per cycle
//                      (goal: per_cycle_vs_baseline at most 1.3).
//   BM_E2EMotion       the whole screen changing 144 times a second, --fps 60: cpu_ms_per_frame
//                      per screen delivered, against jpeg_ms_per_frame, the same encoder
//                      compressing the 40 tiles of such a screen in this process; and
//                      faults_pct_of_frame_pages, page faults per delivered screen as a share
//                      of the pages of one frame (goal: under 1).
//   BM_E2ETextArea     a 400 x 300 area changing 30 times a second, --fps 0: cpu_ms_per_frame
//                      against jpeg_ms_per_frame, the same encoder compressing the tiles the
//                      viewer received per frame (goal: cpu_vs_jpeg at most 1.5).
// Run them alone, on 4 cores:
//   taskset -c 0-3 build-rel/bench/kvm_bench --benchmark_filter=E2E --benchmark_repetitions=3
// VIMBRIX_BENCH_PROGRAM=<path> measures another build of the program in the same rig.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_e2e_rig.h"
#include "kvm_damage.h"
#include "kvm_frame.h"
#include "kvm_jpeg_batch.h"
#include "kvm_xvfb.h"

// Last: Xlib defines macros that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kQuality = 65;
constexpr auto kWarmUp = std::chrono::milliseconds(1500);
constexpr auto kWindow = std::chrono::seconds(5);
constexpr int32_t kFirstBatchesMs = 15000;
const char* const kToken = "bench-e2e-token-0123456789";
const TE2eArea kTextArea{600, 300, 400, 300};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole benchmark process (its JPEG workers included).
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The program's cumulative counters, from the last row of its metrics file.
struct TMetricsRow {
  double ElapsedMs = 0;
  double CaptureCalls = 0;
  bool Valid = false;
};

TMetricsRow LastMetricsRow(const std::string& path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line)) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') last = line;
  }
  TMetricsRow row;
  std::istringstream fields(last);
  std::string field;
  std::vector<double> values;
  while (std::getline(fields, field, ',')) values.push_back(std::atof(field.c_str()));
  if (values.size() >= 2) {
    row.ElapsedMs = values[0];
    row.CaptureCalls = values[1];
    row.Valid = true;
  }
  return row;
}

// A metrics file name that does not exist yet (the program refuses an existing one).
std::string FreshMetricsPath() {
  static int serial = 0;
  const std::string path = "/tmp/kvm-bench-metrics-" + std::to_string(getpid()) + "-" +
                           std::to_string(++serial) + ".csv";
  std::remove(path.c_str());
  return path;
}

// The screen of `display` as a frame (blue, green, red), read once with XGetImage.
bool GrabScreen(const std::string& display, TRgbFrame& frame) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const int screen = DefaultScreen(d);
  XImage* image = XGetImage(d, RootWindow(d, screen), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  bool ok = image && image->bits_per_pixel == 32;
  if (ok) {
    ok = RgbFrameFromPacked32(reinterpret_cast<const uint8_t*>(image->data),
                              uint32_t(image->bytes_per_line) * kHeight, image->bytes_per_line,
                              kWidth, kHeight, frame);
  }
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return ok;
}

// Processor seconds the parallel JPEG encoder takes, per call, for the tiles listed (single
// tiles, as the encoder sends few changed tiles) of `frame`.
double JpegSecondsPerCall(const TRgbFrame& frame, const std::vector<int32_t>& tiles, int32_t span) {
  const int32_t cols = (kWidth + KvmTileSize - 1) / KvmTileSize;
  const int32_t rows = (kHeight + KvmTileSize - 1) / KvmTileSize;
  TKvmDirtyMap dirty(size_t(cols) * size_t(rows), 0);
  for (int32_t t : tiles) dirty[size_t(t)] = 1;
  TKvmRegions regions;
  if (!BuildDirtyRegions(dirty, cols, rows, kWidth, kHeight, regions, span)) return 0;
  TParallelJpegEncoder jpeg;
  TKvmJpegPackets packets(regions.size());
  jpeg.EncodeBatch(frame, regions, kQuality, packets);  // workers started, caches warm
  constexpr int kCalls = 40;
  const double before = ProcessCpuSeconds();
  for (int i = 0; i < kCalls; ++i) {
    packets.assign(regions.size(), nullptr);
    if (!jpeg.EncodeBatch(frame, regions, kQuality, packets)) return 0;
  }
  return (ProcessCpuSeconds() - before) / kCalls;
}

// The tiles a screen area covers.
std::vector<int32_t> TilesOf(const TE2eArea& a) {
  const int32_t cols = (kWidth + KvmTileSize - 1) / KvmTileSize;
  std::vector<int32_t> tiles;
  for (int32_t ty = a.Y / KvmTileSize; ty <= (a.Y + a.Height - 1) / KvmTileSize; ++ty)
    for (int32_t tx = a.X / KvmTileSize; tx <= (a.X + a.Width - 1) / KvmTileSize; ++tx)
      tiles.push_back(ty * cols + tx);
  return tiles;
}

// One run of the program with one viewer over a counted window.
struct TProgramRun {
  std::string Error;
  double WindowS = 0;
  double CpuSeconds = 0;
  uint64_t MinorFaults = 0;
  double CyclesPerS = 0;
  uint64_t Batches = 0;
  uint64_t TilePixels = 0;
};

TProgramRun RunProgram(const std::vector<std::string>& extraArgs) {
  TProgramRun r;
  const uint16_t port = E2eFreePort();
  const std::string metrics = FreshMetricsPath();
  std::vector<std::string> args{"--port", std::to_string(port), "--quality",
                                std::to_string(kQuality), "--no-adaptive",
                                "--native-resolution", "--metrics-csv", metrics};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  {
    TE2eProgram program(args, {std::string("VIMBRIX_TOKEN=") + kToken});
    if (!program.WaitListening(port, 10000)) {
      r.Error = "the program did not start: " + TE2eProgram::Path();
    } else {
      TE2eViewer viewer(port, kToken);
      if (!E2eWaitForBatches({&viewer}, 1, kFirstBatchesMs)) {
        viewer.Stop();
        r.Error = "no batches: " + viewer.Error();
      } else {
        std::this_thread::sleep_for(kWarmUp);
        const TMetricsRow ma = LastMetricsRow(metrics);
        const TE2eUsage ua = program.Usage();
        const uint64_t ba = viewer.Batches(), pa = viewer.TilePixels();
        const Clock::time_point ta = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const TMetricsRow mb = LastMetricsRow(metrics);
        const TE2eUsage ub = program.Usage();
        const uint64_t bb = viewer.Batches(), pb = viewer.TilePixels();
        r.WindowS = Seconds(Clock::now() - ta);
        const bool failed = viewer.Failed();
        viewer.Stop();
        if (failed) {
          r.Error = "viewer dropped: " + viewer.Error();
        } else if (!ma.Valid || !mb.Valid || mb.ElapsedMs <= ma.ElapsedMs) {
          r.Error = "no metrics rows in " + metrics;
        } else {
          r.CpuSeconds = ub.CpuSeconds - ua.CpuSeconds;
          r.MinorFaults = ub.MinorFaults - ua.MinorFaults;
          r.CyclesPerS = (mb.CaptureCalls - ma.CaptureCalls) * 1000.0 / (mb.ElapsedMs - ma.ElapsedMs);
          r.Batches = bb - ba;
          r.TilePixels = pb - pa;
        }
      }
    }
  }
  std::remove(metrics.c_str());
  return r;
}

// ---- BM_E2EIdle ----------------------------------------------------------------------------

void BM_E2EIdle(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  const char* const backends[] = {"auto", "gdi", "dxgi"};
  const std::string backend = backends[state.range(0)];
  TProgramRun r;
  double baselineUs = 0;
  for (auto _ : state) {
    TKvmXvfb xvfb(kWidth, kHeight, 24);
    if (!xvfb.Running()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    // The baseline: one full-screen read and one comparison of two equal frames.
    const double raw = E2eRawCaptureRate(xvfb.Name(), 1.0);
    std::vector<uint8_t> a(size_t(kWidth) * kHeight * 3, 7), b(a);
    constexpr int kCompares = 50;
    int differ = 0;
    const double before = ThreadCpuSeconds();
    for (int i = 0; i < kCompares; ++i) {
      benchmark::DoNotOptimize(a.data());
      differ += std::memcmp(a.data(), b.data(), a.size()) != 0;
    }
    const double memcmpUs = (ThreadCpuSeconds() - before) / kCompares * 1e6;
    benchmark::DoNotOptimize(differ);
    if (raw <= 0) {
      state.SkipWithError("no MIT-SHM capture");
      return;
    }
    baselineUs = 1e6 / raw + memcmpUs;
    r = RunProgram({"--fps", "60", "--backend", backend});
    if (!r.Error.empty()) {
      state.SkipWithError(r.Error.c_str());
      return;
    }
    state.SetIterationTime(r.WindowS);
  }
  const double cpuPct = r.CpuSeconds / r.WindowS * 100.0;
  const double perCycleUs = r.CyclesPerS > 0 ? r.CpuSeconds / r.WindowS / r.CyclesPerS * 1e6 : 0;
  state.counters["cpu_pct"] = cpuPct;
  state.counters["cycles_per_s"] = r.CyclesPerS;
  state.counters["cpu_us_per_cycle"] = perCycleUs;
  state.counters["baseline_us"] = baselineUs;
  state.counters["per_cycle_vs_baseline"] = perCycleUs / baselineUs;
  state.counters["cpu_pct_vs_2pct"] = cpuPct / 2.0;
  state.SetLabel(backend);
}
BENCHMARK(BM_E2EIdle)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- BM_E2EMotion and BM_E2ETextArea -----------------------------------------------------

struct TMovingResult {
  TProgramRun Run;
  double JpegMsPerFrame = 0;
  double Frames = 0;
  double TilesPerFrame = 0;
};

// The program under a painter of `area` at `hz` with `args`; the baseline encodes the tiles
// the viewer received per frame, taken from the area's tiles (all 40 for the whole screen).
TMovingResult RunMoving(TE2eArea area, int32_t hz, const std::vector<std::string>& args,
                        int32_t span, std::string& error) {
  TMovingResult m;
  TKvmXvfb xvfb(kWidth, kHeight, 24);
  if (!xvfb.Running()) {
    error = "Xvfb did not start";
    return m;
  }
  TE2ePainter painter(xvfb.Name(), hz, area);
  if (!painter.Running()) {
    error = "cannot draw on " + xvfb.Name();
    return m;
  }
  while (painter.Paints() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  TRgbFrame screen;
  if (!GrabScreen(xvfb.Name(), screen)) {
    error = "cannot read the screen";
    return m;
  }
  const std::vector<int32_t> tiles = TilesOf(area.Width > 0 ? area : TE2eArea{0, 0, kWidth, kHeight});
  const double jpegPerCall = JpegSecondsPerCall(screen, tiles, span);
  m.Run = RunProgram(args);
  if (!m.Run.Error.empty()) {
    error = m.Run.Error;
    return m;
  }
  m.Frames = double(m.Run.TilePixels) / (double(kWidth) * kHeight);
  // Frames of the area: batches that carried tiles, counted as the area's tiles' worth each.
  const double tilePixels = double(KvmTileSize) * KvmTileSize;
  m.TilesPerFrame = m.Run.Batches ? double(m.Run.TilePixels) / tilePixels / double(m.Run.Batches) : 0;
  m.JpegMsPerFrame = jpegPerCall * 1e3 * (m.TilesPerFrame > 0 ? m.TilesPerFrame / double(tiles.size()) : 1);
  return m;
}

void BM_E2EMotion(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TMovingResult m;
  for (auto _ : state) {
    std::string error;
    m = RunMoving(TE2eArea{}, 144, {"--fps", "60"}, 2, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(m.Run.WindowS);
  }
  const double framePages = double(kWidth) * kHeight * 3 / 4096.0;
  const double fps = m.Frames / m.Run.WindowS;
  const double cpuMs = m.Frames > 0 ? m.Run.CpuSeconds * 1e3 / m.Frames : 0;
  // The baseline is for the 40 tiles of one screen.
  const double jpegMs = m.JpegMsPerFrame / (m.TilesPerFrame > 0 ? m.TilesPerFrame / 40.0 : 1);
  state.counters["fps"] = fps;
  state.counters["cpu_ms_per_frame"] = cpuMs;
  state.counters["jpeg_ms_per_frame"] = jpegMs;
  state.counters["cpu_vs_jpeg"] = jpegMs > 0 ? cpuMs / jpegMs : 0;
  state.counters["faults_per_frame"] = m.Frames > 0 ? double(m.Run.MinorFaults) / m.Frames : 0;
  state.counters["faults_pct_of_frame_pages"] =
      m.Frames > 0 ? double(m.Run.MinorFaults) / m.Frames / framePages * 100.0 : 0;
}
BENCHMARK(BM_E2EMotion)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_E2ETextArea(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TMovingResult m;
  for (auto _ : state) {
    std::string error;
    m = RunMoving(kTextArea, 30, {"--fps", "0"}, 1, error);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(m.Run.WindowS);
  }
  const double frames = double(m.Run.Batches);
  const double cpuMs = frames > 0 ? m.Run.CpuSeconds * 1e3 / frames : 0;
  state.counters["frames_per_s"] = frames / m.Run.WindowS;
  state.counters["tiles_per_frame"] = m.TilesPerFrame;
  state.counters["cpu_pct"] = m.Run.CpuSeconds / m.Run.WindowS * 100.0;
  state.counters["cpu_ms_per_frame"] = cpuMs;
  state.counters["jpeg_ms_per_frame"] = m.JpegMsPerFrame;
  state.counters["cpu_vs_jpeg"] = m.JpegMsPerFrame > 0 ? cpuMs / m.JpegMsPerFrame : 0;
}
BENCHMARK(BM_E2ETextArea)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
