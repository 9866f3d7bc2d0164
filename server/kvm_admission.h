// kvm_admission: who may hold a client record, and for how long.
//
// A WebSocket upgrade on the path "kvm" is admitted while the table has room, its remote
// address holds fewer than a quarter of it unauthenticated, and the address's own connection
// bucket and then the server-wide one allow it. The connection then has KvmAuthWindowMs to send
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
#include <string>
#include <utility>
#include <vector>

#include "kvm_log_limiter.h"
#include "kvm_server.h"

// Most client records (admitted connections, authenticated or not).
inline constexpr int32_t KvmMaxClients = 32;
// Most authenticated clients.
inline constexpr int32_t KvmMaxAuthenticatedClients = 16;
// Most records of one remote address that have not authenticated yet: a quarter of the
// table. One address holding upgrades open without an AUTH so keeps at most that many places
// for the 5 s each lives, and the table stays open to everyone else; its viewers that do
// authenticate free their place at once and count only against the 16 above.
inline constexpr int32_t KvmMaxUnauthenticatedPerAddress = KvmMaxClients / 4;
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

// Prints `line` when `verdict` (of a client's line limiter, TKvmClientState::Lines) shows it,
// after the count of the lines it reports left out. Any thread.
void KvmPrintClientLine(int64_t connectionId, const TKvmLogLimiter::TVerdict& verdict,
                        const std::string& line);
// "[ws] <n> more lines of client <id> not shown", when `count` is not 0.
void KvmPrintLinesLeftOut(int64_t connectionId, uint64_t count);
// That line for every (id, count) of `counts`, then "[ws] <n> more lines of clients gone not
// shown" for `ofGone` when it is not 0.
void KvmPrintLinesLeftOut(const std::vector<std::pair<int64_t, uint64_t>>& counts,
                          uint64_t ofGone);
