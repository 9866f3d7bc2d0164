// vimbrix-server: shares this machine's X desktop with authenticated viewers over WebSocket.
// See kvm_main.h for the start-up sequence and the exit codes.
#include <malloc.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kvm_console.h"
#include "kvm_main.h"
#include "kvm_x11_platform.h"

// Memory the C library's allocator keeps. By default every thread that allocates may get an
// arena of its own (up to 8 per processor), and each keeps what its thread freed; with the
// encode, capture, JPEG worker (three per encoder slot), transport and clipboard threads that
// was over a hundred megabytes resident for one viewer. The pixel buffers, the large
// allocations that churn, are recycled by the frames' own pool (kvm_frame.h), so the
// allocator only sees small, short-lived blocks: two arenas serve them without contention
// worth measuring. Blocks from 256 KiB up are mapped and given back on free, instead of the
// threshold growing with the first large free and frame-sized blocks staying in the arenas.
constexpr int kMallocArenas = 2;
constexpr int kMallocMmapThreshold = 256 * 1024;

int main(int argc, char** argv) {
  KvmInstallAbortHandlers();
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  // A viewer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Without a usable DISPLAY the services answer as a machine without an interactive
  // desktop does, and the capture check ends the program with its own text.
  TKvmX11Platform desktop;
  return KvmMain(args);
}
