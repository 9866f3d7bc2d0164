// kvm_session: the state of the Windows session the server shares, and the session policy.
//
// The server shares its desktop only while its session is the one a person is using. The
// capture thread polls the state (the query costs several system calls, so at most once per
// KvmSessionPollMs); the result is published with a session epoch that advances on every
// change and is logged as "[session] <text> epoch=<n>". Every other thread reads the published
// value, which counts as unknown once KvmSessionStaleMs pass without a poll: a capture thread
// that stalls suspends input and capture instead of leaving them open on an old answer.
//
// The policy decides what an unknown state means: "strict" (the default) keeps sharing
// suspended; any other policy ("backend") treats an unknown state as active. A session id
// that differs from the first one seen latches SessionChanged until the policy is set again:
// the server was started in one session and must not follow the console to another.
//
// Time comes from KvmPlatform().Clock; the queries go through kvm_input_win.
//
// Lock: the session lock guards the published state, the epoch and the time of the last
// poll. The server lock may be held when it is taken, never the reverse; nothing else is
// called under it except the log line.
#pragma once

#include <cstdint>
#include <string>

// The state of the shared session, as published and sent to viewers.
enum TKvmSessionState : uint8_t {
  SessionUnknown = 0,      // unreadable under the strict policy, or stale: sharing suspended
  SessionActive = 1,       // connected, and the input desktop is the server's
  SessionLocked = 2,       // connected, but input goes to another desktop (lock, logon, SAS)
  SessionInactive = 3,     // session 0, or not connected
  SessionChanged = 4,      // another session than the first one seen; sticky
  CaptureUnavailable = 5,  // set by the server only, when capture fails in an active session
};

// At most one query per this many milliseconds: the poll runs on every capture loop.
inline constexpr uint64_t KvmSessionPollMs = 200;
// A published state older than this reads as SessionUnknown.
inline constexpr uint64_t KvmSessionStaleMs = 1000;

// Chooses the policy ("strict", compared exactly; anything else is lenient) and starts over:
// unknown state, never polled, no first session id, latch cleared. The epoch keeps its value.
// Always true with Err empty. Main thread, before any thread polls or reads.
bool SetSessionPolicy(const std::string& policy, std::string& err);

// Queries and publishes the state unless the last poll ended less than KvmSessionPollMs ago.
// Prints one line when the published state changes. Never raises. Capture thread only.
void PollSessionState();

// The published state and the session epoch; SessionUnknown (epoch unchanged) when never
// polled or when the last poll is more than KvmSessionStaleMs old. Any thread.
void GetSessionState(TKvmSessionState& state, uint32_t& epoch);

// GetSessionState gives SessionActive. Any thread.
bool IsSessionActive();

// Closes the optional external session back-end if one is held. None is ever loaded in this
// system, so there is nothing to release; kept as the one place that would do it.
void ReleaseSessionBackend();

// Back to the state at program start (strict, unknown, epoch 1, never polled). Tests only;
// no other thread may use the unit meanwhile.
void KvmResetSessionUnit();
