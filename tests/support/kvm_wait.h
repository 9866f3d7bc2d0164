// Waiting in tests for what another thread or process does: asks a condition again and again
// until it holds. The limit only ends a wait that would otherwise hang a failing test: it is
// far beyond what a loaded machine needs, so no passing run ever depends on it. The caller
// turns a false answer into the test's failure, with its own words for what never happened.
#pragma once

#include <chrono>
#include <thread>

inline constexpr std::chrono::milliseconds KvmWaitLimit{30000};
inline constexpr std::chrono::milliseconds KvmWaitPause{5};

// Asks `done` until it answers true, for at most `limit`, with `pause` between two questions
// (0: only yields, for a wait that must see the condition the moment it holds); its last
// answer. `done` may do the work each attempt needs (pump messages, retry a call).
template <class Done>
bool KvmWaitUntil(Done&& done, std::chrono::milliseconds limit = KvmWaitLimit,
                  std::chrono::milliseconds pause = KvmWaitPause) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}
