// kvm_painter: the end-to-end benchmarks' painter as a program of its own, for comparisons
// with other servers on the same workload (bench/x0vnc_compare.sh).
//   kvm_painter DISPLAY HZ SECONDS [X Y WIDTH HEIGHT]
// keeps the whole screen (or the area) of DISPLAY changing HZ times a second for SECONDS,
// then prints the paints per second it achieved.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_e2e_rig.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 8) {
    std::fprintf(stderr, "usage: kvm_painter DISPLAY HZ SECONDS [X Y WIDTH HEIGHT]\n");
    return 2;
  }
  const int32_t hz = std::atoi(argv[2]);
  const int32_t seconds = std::atoi(argv[3]);
  TE2eArea area;
  if (argc == 8) area = {std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7])};
  TE2ePainter painter(argv[1], hz, area);
  if (!painter.Running()) {
    std::fprintf(stderr, "kvm_painter: cannot draw on %s\n", argv[1]);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("%.1f\n", double(painter.Paints()) / seconds);
  return 0;
}
