// The Windows half of kvm_console: the handler routine SetConsoleCtrlHandler is given.
#pragma once

#include <windows.h>

// ConsoleCtrlHandler's answer for `event`. For a closing console, a logoff or a shutdown,
// which end the process as soon as the answer is given, it first waits until the main block
// has stopped the server (KvmConsoleStopped) or `holdMs` passed.
BOOL KvmAnswerConsoleEvent(DWORD event, unsigned holdMs);

// The routine InstallConsoleCtrlHandler installs: KvmAnswerConsoleEvent with
// kKvmConsoleStopWaitMs. Runs on a thread the system creates.
BOOL WINAPI KvmConsoleRoutine(DWORD event);
