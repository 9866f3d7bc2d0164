// kvm_console: how the system's stop requests reach ConsoleCtrlHandler (kvm_main.h).
//
// One file per system (posix/, windows/), chosen by the build:
//   Windows: the console control events themselves, through SetConsoleCtrlHandler.
//   POSIX:   signals stand for them: SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP the console
//            closing and SIGTERM a shutdown.
// Until InstallConsoleCtrlHandler runs, these requests end the program the system's default way.
#pragma once

// Routes the system's stop requests to ConsoleCtrlHandler. Main thread, once the server runs.
void InstallConsoleCtrlHandler();

// Called by the main block once the server has been freed after a stop request. On Windows a
// console that is closing, or a logoff or shutdown, ends the process as soon as the handler
// returns, so the handler holds those events until the server has stopped (for at most
// kKvmConsoleStopWaitMs). Elsewhere it does nothing.
void KvmConsoleStopped();

// How long a closing console's handler waits for the server to stop: the system gives a
// handler 5 s before it ends the process anyway.
inline constexpr unsigned kKvmConsoleStopWaitMs = 4500;
