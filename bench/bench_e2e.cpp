// The whole server on a real X display, over loopback, each figure against a baseline
// measured in the same run. Every benchmark starts its own Xvfb at 1920 x 1080 x 24 and keeps
// the whole screen changing (TE2ePainter, 144 copies a second); the server runs with --fps 0
// at level 0 and native size (no --adaptive).
//   BM_E2EStream     the full server (TKvmServer(options, false) over the x11 platform) in
//                    this process, one viewer that acknowledges every batch at once:
//                      fps             screens delivered per second (tile area received /
//                                      screen area), against raw_capture_fps, full-screen
//                                      XShmGetImage reads per second of the same display
//                                      under the same painter (fps_vs_raw_capture), and
//                                      against the 60 fps goal (fps_vs_goal)
//                      p50_ms, p99_ms  capture tick to 'B' queued, per batch
//                                      (TKvmServer::QueueLatency); p99_vs_frame is p99 over
//                                      one 60 Hz frame interval (goal: under 1)
//                    and where the time goes, from the server's own counters over the same
//                    window: capture_ms and encode_ms per call, ack_rtt_ms, captures_per_s.
//   BM_E2EServerRss  the real program (build/app/vimbrix-server) as a child process: its
//                    resident memory idle, with 1 and with 16 such viewers (the highest of
//                    samples over one second once every viewer has had 20 batches), and
//                    rss16_vs_rss1; fps_per_viewer_16 is what each of the 16 gets.
// Run them alone, on 4 cores as the goal is stated:
//   taskset -c 0-3 build-rel/bench/kvm_bench --benchmark_filter=E2E --benchmark_repetitions=3
// Without Xvfb (or the program, for the second) they end with an error instead of figures.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_e2e_rig.h"
#include "kvm_admission.h"
#include "kvm_base.h"
#include "kvm_capture_win.h"
#include "kvm_desktop.h"
#include "kvm_monitors.h"
#include "kvm_server.h"
#include "kvm_session.h"
#include "kvm_x11_platform.h"
#include "kvm_xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int32_t kPaintHz = 144;      // above the goal, so every encoded frame has changed
constexpr double kGoalFps = 60.0;
constexpr double kFrameMs = 1000.0 / kGoalFps;
constexpr auto kWarmUp = std::chrono::seconds(1);    // first batches, reset, steady queues
constexpr auto kWindow = std::chrono::seconds(5);    // what the figures cover
constexpr int32_t kFirstBatchesMs = 15000;
const char* const kToken = "bench-e2e-token-0123456789";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double PerCall(uint64_t ms, uint64_t calls) { return calls ? double(ms) / double(calls) : 0; }

// The processors this process may run on.
int32_t UsableCpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// A private display with the changing screen, or why there is none.
struct TScreen {
  TKvmXvfb Xvfb{kWidth, kHeight, 24};  // DISPLAY names it while it lives
  std::unique_ptr<TE2ePainter> Painter;
  std::string Error;

  TScreen() {
    if (Xvfb.Missing()) {
      Error = "Xvfb is not installed";
    } else if (!Xvfb.Running()) {
      Error = "Xvfb did not start";
    } else {
      Painter = std::make_unique<TE2ePainter>(Xvfb.Name(), kPaintHz);
      if (!Painter->Running()) Error = "cannot draw on " + Xvfb.Name();
    }
  }
};

// Server log lines go here instead of the benchmark's output; the first few are kept to
// explain a failure.
class TLogCapture {
 public:
  TLogCapture() {
    KvmSetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      if (lines_.size() < 20) lines_.emplace_back(line);
    });
  }
  ~TLogCapture() { KvmSetLogSink({}); }
  std::string Joined() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += (all.empty() ? "" : " | ") + l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- BM_E2EStream ------------------------------------------------------------------------

struct TStreamResult {
  std::string Error;
  double WindowS = 0;
  double RawCaptureFps = 0;
  double Fps = 0;
  double BatchesPerS = 0;
  double MBytesPerS = 0;
  uint32_t P50Ms = 0;
  uint32_t P99Ms = 0;
  uint64_t LatencySamples = 0;
  double CaptureMs = 0;
  double EncodeMs = 0;
  double AckRttMs = 0;
  double CapturesPerS = 0;
  double PaintsPerS = 0;
};

// One counted stretch of the stream.
struct TStreamMark {
  Clock::time_point At;
  uint64_t Batches = 0, TilePixels = 0, Bytes = 0, Paints = 0;
  TKvmMetricsCounters Server;

  static TStreamMark Take(const TE2eViewer& v, const TE2ePainter& p, const TKvmServer& s) {
    return {Clock::now(), v.Batches(), v.TilePixels(), v.Bytes(), p.Paints(),
            s.Metrics.Counters()};
  }
};

// The in-process server from the program's start-up sequence (see KvmMain), its first
// batches, then the counted window.
void StreamThroughServer(TScreen& screen, TStreamResult& r) {
  TLogCapture log;
  TKvmX11Platform x11;
  TKvmServerOptions options;
  options.Port = E2eFreePort();
  options.Fps = 0;
  options.Token = kToken;
  std::string err;
  if (!ConfigureBackend(options, err) || !CheckCaptureAvailable(err) ||
      !SelectCaptureMonitor(options.Monitor, err)) {
    r.Error = "capture unavailable: " + err;
    return;
  }
  std::unique_ptr<TKvmServer> server;
  try {
    server = std::make_unique<TKvmServer>(options, false);
  } catch (const std::exception& e) {
    r.Error = std::string("server start: ") + e.what();
    return;
  }
  TE2eViewer viewer(options.Port, kToken);
  if (!E2eWaitForBatches({&viewer}, 10, kFirstBatchesMs)) {
    viewer.Stop();
    r.Error = "no batches: " + viewer.Error() + " " + log.Joined();
    return;
  }
  std::this_thread::sleep_for(kWarmUp);
  server->QueueLatency.Reset();
  const TStreamMark a = TStreamMark::Take(viewer, *screen.Painter, *server);
  std::this_thread::sleep_for(kWindow);
  const TStreamMark b = TStreamMark::Take(viewer, *screen.Painter, *server);
  const TKvmLatencySnapshot latency = server->QueueLatency.Snapshot();
  const bool failed = viewer.Failed();
  viewer.Stop();
  server.reset();
  if (failed) {
    r.Error = "viewer dropped: " + log.Joined();
    return;
  }

  const double s = Seconds(b.At - a.At);
  r.WindowS = s;
  r.Fps = double(b.TilePixels - a.TilePixels) / (double(kWidth) * kHeight) / s;
  r.BatchesPerS = double(b.Batches - a.Batches) / s;
  r.MBytesPerS = double(b.Bytes - a.Bytes) / 1e6 / s;
  r.P50Ms = latency.Percentile(0.50);
  r.P99Ms = latency.Percentile(0.99);
  r.LatencySamples = latency.Total();
  r.CaptureMs = PerCall(b.Server.CaptureMs - a.Server.CaptureMs,
                        b.Server.CaptureCalls - a.Server.CaptureCalls);
  r.EncodeMs = PerCall(b.Server.PipelineMs - a.Server.PipelineMs,
                       b.Server.PipelineCalls - a.Server.PipelineCalls);
  r.AckRttMs = PerCall(b.Server.AckTotalMs - a.Server.AckTotalMs, b.Server.Acks - a.Server.Acks);
  r.CapturesPerS = double(b.Server.Captures - a.Server.Captures) / s;
  r.PaintsPerS = double(b.Paints - a.Paints) / s;
}

TStreamResult RunStream() {
  TStreamResult r;
  TScreen screen;
  if (!screen.Error.empty()) {
    r.Error = screen.Error;
    return r;
  }
  r.RawCaptureFps = E2eRawCaptureRate(screen.Xvfb.Name(), 1.0);
  if (r.RawCaptureFps <= 0) {
    r.Error = "no MIT-SHM capture on " + screen.Xvfb.Name();
    return r;
  }
  // On a thread of its own: the x11 platform opens one X connection per thread on first use
  // and closes it when the thread ends, which must happen while the display still exists
  // (and this thread may already hold a connection to another display).
  std::thread([&screen, &r] { StreamThroughServer(screen, r); }).join();
  // The desktop units are per process: leave them as a new process has them.
  KvmMonitorUnit().Reset();
  KvmCaptureUnit().Reset();
  KvmDesktopUnit() = TKvmDesktopUnit();
  KvmResetSessionUnit();
  return r;
}

void BM_E2EStream(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);  // as the program does: a closing viewer must not end us
  TStreamResult r;
  for (auto _ : state) {
    r = RunStream();
    if (!r.Error.empty()) {
      state.SkipWithError(r.Error.c_str());
      return;
    }
    state.SetIterationTime(r.WindowS);
  }
  state.counters["fps"] = r.Fps;
  state.counters["raw_capture_fps"] = r.RawCaptureFps;
  state.counters["fps_vs_raw_capture"] = r.Fps / r.RawCaptureFps;
  state.counters["fps_vs_goal"] = r.Fps / kGoalFps;
  state.counters["p50_ms"] = r.P50Ms;
  state.counters["p99_ms"] = r.P99Ms;
  state.counters["p99_vs_frame"] = r.P99Ms / kFrameMs;
  state.counters["batches_per_s"] = r.BatchesPerS;
  state.counters["MB_per_s"] = r.MBytesPerS;
  state.counters["latency_samples"] = double(r.LatencySamples);
  state.counters["capture_ms"] = r.CaptureMs;
  state.counters["encode_ms"] = r.EncodeMs;
  state.counters["ack_rtt_ms"] = r.AckRttMs;
  state.counters["captures_per_s"] = r.CapturesPerS;
  state.counters["paints_per_s"] = r.PaintsPerS;
  state.counters["cpus"] = UsableCpus();
}
BENCHMARK(BM_E2EStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- BM_E2EServerRss ---------------------------------------------------------------------

struct TRssResult {
  std::string Error;
  uint64_t Idle = 0, One = 0, Sixteen = 0;
  double FpsPerViewer16 = 0;
};

// Starts the program, lets `viewers` viewers stream, and returns its highest resident size
// over one second of streaming (idle: its size before the first viewer).
bool MeasureProgram(int32_t viewers, uint64_t& rss, uint64_t* idle, double& fpsPerViewer,
                    std::string& error) {
  const uint16_t port = E2eFreePort();
  TE2eProgram program({"--port", std::to_string(port), "--fps", "0"},
                      {std::string("VIMBRIX_TOKEN=") + kToken});
  if (!program.WaitListening(port, 10000)) {
    error = "the program did not start: " + TE2eProgram::Path();
    return false;
  }
  if (idle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    *idle = program.ResidentBytes();
  }
  // All viewers come from one address, which the server lets hold only a few connections
  // that have not authenticated: they join in groups of that many, each group once the one
  // before has its first batch (so has authenticated).
  std::vector<std::unique_ptr<TE2eViewer>> owned;
  std::vector<TE2eViewer*> all;
  bool started = true;
  for (int32_t i = 0; i < viewers && started; ++i) {
    owned.push_back(std::make_unique<TE2eViewer>(port, kToken));
    all.push_back(owned.back().get());
    if (all.size() % KvmMaxUnauthenticatedPerAddress == 0) {
      started = E2eWaitForBatches(all, 1, kFirstBatchesMs);
    }
  }
  if (!started || !E2eWaitForBatches(all, 20, kFirstBatchesMs)) {
    error = "viewers got no batches";
    for (TE2eViewer* v : all) {
      v->Stop();
      if (!v->Error().empty()) error += ": " + v->Error();
    }
    return false;
  }
  uint64_t pixels = 0;
  for (TE2eViewer* v : all) pixels -= v->TilePixels();
  const Clock::time_point start = Clock::now();
  rss = 0;
  while (Clock::now() - start < std::chrono::seconds(1)) {
    rss = std::max(rss, program.ResidentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (TE2eViewer* v : all) pixels += v->TilePixels();
  fpsPerViewer = double(pixels) / (double(kWidth) * kHeight) / viewers /
                 Seconds(Clock::now() - start);
  return rss > 0;
}

TRssResult RunRss() {
  TRssResult r;
  TScreen screen;
  if (!screen.Error.empty()) {
    r.Error = screen.Error;
    return r;
  }
  double fpsOne = 0;
  if (MeasureProgram(1, r.One, &r.Idle, fpsOne, r.Error)) {
    MeasureProgram(16, r.Sixteen, nullptr, r.FpsPerViewer16, r.Error);
  }
  return r;
}

void BM_E2EServerRss(benchmark::State& state) {
  TRssResult r;
  for (auto _ : state) {
    r = RunRss();
    if (!r.Error.empty()) {
      state.SkipWithError(r.Error.c_str());
      return;
    }
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["rss_idle_MiB"] = double(r.Idle) / kMiB;
  state.counters["rss_1_MiB"] = double(r.One) / kMiB;
  state.counters["rss_16_MiB"] = double(r.Sixteen) / kMiB;
  state.counters["rss16_vs_rss1"] = double(r.Sixteen) / double(r.One);
  state.counters["fps_per_viewer_16"] = r.FpsPerViewer16;
}
BENCHMARK(BM_E2EServerRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
