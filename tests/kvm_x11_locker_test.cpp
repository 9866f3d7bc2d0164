// The locker runner on its own, with starts the tests choose: real child processes where the
// reaper must see them end. The storm of requests through the input service is in
// kvm_x11_input_test.cpp.
#include "kvm_x11_locker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "kvm_wait.h"

extern char** environ;

namespace {

// Starts `argv` (argv[0] an absolute path); its process id, or -1.
int Spawn(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()),
                  environ) != 0)
    return -1;
  return pid;
}

bool Reaped(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A start that fails answers false, leaves nothing running and is tried again by the next
// request; a locker that ends is reaped and forgotten, and the next request starts another.
TEST(X11LockerRunner, FailedStartsAreTriedAgainAndEndedLockersForgotten) {
  int starts = 0;
  bool fail = true;
  TKvmX11LockerRunner runner([&] {
    ++starts;
    return fail ? -1 : Spawn({"/bin/true"});
  });
  EXPECT_FALSE(runner.Lock());
  EXPECT_FALSE(runner.Lock());
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(runner.Running(), 0);
  EXPECT_EQ(runner.LastStarted(), 0);

  fail = false;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(runner.Lock());
    const int pid = runner.LastStarted();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(KvmWaitUntil([&] { return runner.Running() == 0; })) << "round " << round;
    EXPECT_TRUE(Reaped(pid)) << "round " << round;
  }
  EXPECT_EQ(starts, 5);
}

// Destruction does not wait for a locker that still runs (it holds the user's screen): the
// reaper stops and the locker goes on.
TEST(X11LockerRunner, DestructionLeavesARunningLockerRunning) {
  int pid = 0;
  {
    TKvmX11LockerRunner runner([&] { return pid = Spawn({"/bin/sleep", "60"}); });
    ASSERT_TRUE(runner.Lock());
    EXPECT_EQ(runner.Running(), pid);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0) << "the locker should still run";
  kill(pid, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

}  // namespace
