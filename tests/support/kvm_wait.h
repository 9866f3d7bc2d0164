// Waiting in tests for what another thread or process does: asks a condition again and again
// until it holds. The limit only ends a wait that would otherwise hang a failing test: it is
// far beyond what a loaded machine needs, so no passing run ever depends on it.
#pragma once

#include <chrono>
#include <thread>

inline constexpr std::chrono::milliseconds KvmWaitLimit{30000};

// Asks `done` every few milliseconds until it answers true, for at most `limit`; its last
// answer.
template <class Done>
bool KvmWaitUntil(Done&& done, std::chrono::milliseconds limit = KvmWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
