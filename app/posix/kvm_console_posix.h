// The POSIX half of kvm_console: which signal stands for which console event.
#pragma once

#include <cstdint>

// The console event a signal stands for: SIGINT 0, SIGQUIT 1, SIGHUP 2, SIGTERM 6; -1 for
// any other signal.
int32_t KvmConsoleEventOf(int signal);
