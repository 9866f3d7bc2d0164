// Stop requests on POSIX systems: the signals that stand for the console events.
#include "kvm_console.h"

#include <signal.h>

#include "kvm_main.h"
#include "kvm_console_posix.h"

namespace {

void OnStopSignal(int signal) {
  const int32_t event = KvmConsoleEventOf(signal);
  if (event >= 0) ConsoleCtrlHandler(static_cast<uint32_t>(event));
}

}  // namespace

int32_t KvmConsoleEventOf(int signal) {
  switch (signal) {
    case SIGINT: return KvmCtrlCEvent;
    case SIGQUIT: return KvmCtrlBreakEvent;
    case SIGHUP: return KvmCloseEvent;
    case SIGTERM: return KvmShutdownEvent;
    default: return -1;
  }
}

void InstallConsoleCtrlHandler() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(signal, &action, nullptr);
}

// A signal does not end the process once it is handled: nothing to hold.
void KvmConsoleStopped() {}
