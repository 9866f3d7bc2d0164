// kvm_control: who drives the desktop, and the keys and buttons it must not leave pressed.
//
// At most one viewer owns control (TKvmServer::ControlOwner, 0 = nobody). A viewer that
// authenticated with the control token takes it with 'G' and gives it back with 'L'; there
// is no hand-over, so another viewer's 'G' is "CTRL BUSY" until the owner lets go. Only the
// owner's key, pointer, wheel and shortcut commands are injected, and only while capture
// works and input is allowed (the input gate).
//
// The server remembers the keys and buttons the owner pressed and has not released. Every
// way of losing control ('L', removal of the client, loss of capture, server shutdown)
// injects the missing releases first. A release that cannot be injected becomes a pending
// release kept by the server; pending releases are retried after each capture that
// succeeded in an active session, and nobody is granted control while one remains.
//
// The operations are TKvmServer methods (kvm_control.cpp). Every check, state change and
// facade call happens under the server lock, so injections of different viewers never
// interleave and the owner cannot change during one; answers are queued after it is
// released. The one exception is the workstation lock: its gate is checked under the lock,
// and the lock is requested after it is released, because on X11 that starts a process.
#pragma once

#include <cstdint>

#include "kvm_server.h"

// The secure-attention and lock answers of the desktop facade.
inline constexpr int32_t KvmLockFailed = 1;
inline constexpr int32_t KvmLockRequested = 2;
inline constexpr int32_t KvmSasMissingPrivilege = 1;
inline constexpr int32_t KvmSasRequested = 2;
