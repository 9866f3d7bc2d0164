// kvm_admission: who may hold a client record, and for how long.
//
// A WebSocket upgrade on the path "kvm" is admitted while the table has room and the
// server-wide connection bucket allows it. The connection then has KvmAuthWindowMs to send
// its "AUTH <token> <capability>" text message; the token decides whether it may take
// control ("OK CTRL") or only watch ("OK VIEW"). Every later command passes the quota and
// touch checks, invalid frames earn strikes, and the capture thread expires clients that
// never authenticated, went silent or stopped acknowledging video.
//
// The operations are TKvmServer methods (declared in kvm_server.h, defined in
// kvm_admission.cpp); this header holds the limits. Each takes the server lock for its table
// work only; connections are closed after it is released. Tokens are never printed.
#pragma once

#include <cstdint>

#include "kvm_server.h"

// Most client records (admitted connections, authenticated or not).
inline constexpr int32_t KvmMaxClients = 32;
// Most authenticated clients.
inline constexpr int32_t KvmMaxAuthenticatedClients = 16;
// An AUTH must be accepted within this many ms of admission; an unauthenticated client
// expires after it.
inline constexpr uint64_t KvmAuthWindowMs = 5000;
// A client without accepted activity for longer expires.
inline constexpr uint64_t KvmClientIdleTimeoutMs = 15000;
// Largest accepted AUTH text message in bytes ("AUTH ", a 256-byte token, " ", "jpeg"
// and a little room).
inline constexpr uint32_t KvmMaxAuthMessage = 272;
// The third invalid frame of a client closes its connection.
inline constexpr int32_t KvmInvalidFrameLimit = 3;
