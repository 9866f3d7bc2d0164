// kvm_viewer: the end-to-end benchmarks' viewer as a program of its own, VimbrixServer's
// counterpart of rfb_count.py in bench/x0vnc_compare.sh.
//   VIMBRIX_TOKEN=<token> kvm_viewer PORT SECONDS SERVER_PID WIDTHxHEIGHT [X_SERVER_PID]
// connects to ws://127.0.0.1:PORT/kvm, acknowledges every batch at once (TE2eViewer), waits
// for the first batch and a warm-up of 1.5 s, then counts for SECONDS what arrives and the
// processor time SERVER_PID (and X_SERVER_PID) take meanwhile, and prints one line:
//   screens_per_s=<tile area a second / WIDTH x HEIGHT> updates_per_s=<batches a second>
//   cpu_ms_per_screen=<server processor time per screen's worth of area>
//   cpu_ms_per_update=<per batch> cpu_pct=<of one core> x_cpu_pct=<the X server's>
// The token comes from the environment, never from the command line.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_e2e_rig.h"

namespace {

constexpr auto kWarmUp = std::chrono::milliseconds(1500);
constexpr int32_t kFirstBatchMs = 15000;

}  // namespace

int main(int argc, char** argv) {
  int32_t width = 0, height = 0;
  if ((argc != 5 && argc != 6) || std::sscanf(argv[4], "%dx%d", &width, &height) != 2 ||
      width <= 0 || height <= 0) {
    std::fprintf(stderr,
                 "usage: VIMBRIX_TOKEN=... kvm_viewer PORT SECONDS SERVER_PID WIDTHxHEIGHT "
                 "[X_SERVER_PID]\n");
    return 2;
  }
  const char* token = std::getenv("VIMBRIX_TOKEN");
  if (!token || !*token) {
    std::fprintf(stderr, "kvm_viewer: VIMBRIX_TOKEN is not set\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const auto port = uint16_t(std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const auto server = pid_t(std::atoi(argv[3]));
  const pid_t x = argc == 6 ? pid_t(std::atoi(argv[5])) : 0;

  TE2eViewer viewer(port, token);
  if (!E2eWaitForBatches({&viewer}, 1, kFirstBatchMs)) {
    viewer.Stop();
    std::fprintf(stderr, "kvm_viewer: no batches: %s\n", viewer.Error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(kWarmUp);
  using Clock = std::chrono::steady_clock;
  const TE2eUsage sa = E2eProcessUsage(server), xa = x > 0 ? E2eProcessUsage(x) : TE2eUsage{};
  const uint64_t ba = viewer.Batches(), pa = viewer.TilePixels();
  const Clock::time_point ta = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const TE2eUsage sb = E2eProcessUsage(server), xb = x > 0 ? E2eProcessUsage(x) : TE2eUsage{};
  const uint64_t bb = viewer.Batches(), pb = viewer.TilePixels();
  const double window = std::chrono::duration<double>(Clock::now() - ta).count();
  const bool failed = viewer.Failed();
  viewer.Stop();
  if (failed) {
    std::fprintf(stderr, "kvm_viewer: dropped: %s\n", viewer.Error().c_str());
    return 1;
  }
  const double screens = double(pb - pa) / (double(width) * double(height));
  const double updates = double(bb - ba);
  const double cpu = sb.CpuSeconds - sa.CpuSeconds;
  std::printf(
      "screens_per_s=%.2f updates_per_s=%.2f cpu_ms_per_screen=%.2f cpu_ms_per_update=%.2f "
      "cpu_pct=%.1f x_cpu_pct=%.1f\n",
      screens / window, updates / window, screens > 0 ? cpu * 1e3 / screens : 0.0,
      updates > 0 ? cpu * 1e3 / updates : 0.0, cpu / window * 100.0,
      (xb.CpuSeconds - xa.CpuSeconds) / window * 100.0);
  return 0;
}
