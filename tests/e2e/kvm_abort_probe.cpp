// Ends abnormally with lines still queued for standard output, with the program's abort
// handlers installed (the abnormal-end tests of program.test.mjs and windows.test.mjs):
// 1. logs kFillerLines lines starting with "filler", more than a pipe and a reader that does
//    not read yet hold: the log's writer is then held in the output;
// 2. logs "probe line 1" to "probe line <kProbeLines>", which wait in the log's queue;
// 3. writes "ending" on standard error, the test's cue to start reading standard output;
// 4. ends the way its one argument says:
//      abort   std::abort() on the main thread
//      throw   an exception no one catches, thrown by a worker thread (std::terminate)
//      fault   (Windows) an access violation no handler takes
// Exit code 2 for any other argument.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "kvm_base.h"
#include "kvm_console.h"

namespace {

// 1,000 lines of 200 bytes: 200 KB, over the 64 KiB of a pipe plus the 64 KiB at most that
// a reader buffers before it is read, and well within the log's queue.
constexpr int kFillerLines = 1000;
constexpr int kProbeLines = 1000;

}  // namespace

int main(int argc, char** argv) {
  KvmInstallAbortHandlers();
  const std::string how = argc > 1 ? argv[1] : "";
  if (how != "abort" && how != "throw" && how != "fault") return 2;
  const std::string filler(190, '.');
  for (int i = 1; i <= kFillerLines; ++i) KvmLog("filler " + std::to_string(i) + filler);
  for (int i = 1; i <= kProbeLines; ++i) KvmLog("probe line " + std::to_string(i));
  std::fputs("ending\n", stderr);
  std::fflush(stderr);
  if (how == "abort") std::abort();
  if (how == "throw") {
    std::thread([] { throw std::runtime_error("uncaught"); }).join();
  }
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
