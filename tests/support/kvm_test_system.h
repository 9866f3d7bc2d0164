// Process helpers for tests, the same on every system (support/posix/ and support/windows/ hold
// the two halves, kvm_test_system.cpp).
#pragma once

// Threads of this process now.
int KvmThreadCount();

// This process's id.
int KvmProcessId();

// Sets or removes a variable of this process's environment, as the units' std::getenv sees it.
void KvmSetEnv(const char* name, const char* value);
void KvmUnsetEnv(const char* name);

// Sends this process the system's own request to stop: on POSIX systems SIGHUP (the console
// closing), on Windows a Ctrl+C, handed to the installed console routine on a thread of its
// own as the console does. False when it could not be sent.
bool KvmSendStopRequest();

// True when this Windows program runs under Wine, whose sockets do not always honour a zero
// linger (an abortive close may end the peer's stream in order instead of with a reset).
bool KvmRunsUnderWine();

// Prints every thread's stack of this process on standard error, with the system's debugger
// (gdb; winedbg under Wine; nothing where there is none): what a test that would otherwise hang
// shows before it ends the program. Waits for the debugger a minute at most.
void KvmPrintThreadStacks();
