// vimbrix-server: shares this machine's X desktop with authenticated viewers over WebSocket.
// See kvm_main.h for the start-up sequence and the exit codes.
#include <signal.h>

#include <string>
#include <vector>

#include "kvm_main.h"
#include "kvm_x11_platform.h"

int main(int argc, char** argv) {
  // A viewer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Without a usable DISPLAY the services answer as a machine without an interactive
  // desktop does, and the capture check ends the program with its own text.
  TKvmX11Platform desktop;
  return KvmMain(args);
}
