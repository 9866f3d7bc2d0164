// Stop requests on Windows: the console control routine and how long it holds the events
// that end the process. (A whole run stopped by a real Ctrl+C is in kvm_main_test.)
#include "kvm_console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "kvm_console_windows.h"
#include "kvm_main.h"

namespace {

// Long enough that a routine still waiting when a test looks has not given up on its own.
constexpr unsigned kNoTimeOut = 10 * 60 * 1000;

class ConsoleRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallConsoleCtrlHandler();
    KvmStopRequested().store(0);
  }
  void TearDown() override {
    KvmConsoleStopped();
    KvmStopRequested().store(0);
  }
};

TEST_F(ConsoleRoutine, IsRegisteredWithTheConsoleOnceHoweverOftenInstalled) {
  InstallConsoleCtrlHandler();  // a second run of the main block
  // Removing a routine succeeds only while it is registered.
  EXPECT_TRUE(SetConsoleCtrlHandler(KvmConsoleRoutine, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(KvmConsoleRoutine, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(KvmConsoleRoutine, TRUE));  // as it was
}

TEST_F(ConsoleRoutine, TheFiveStopEventsAreHandledOthersPassOn) {
  KvmConsoleStopped();  // so the events that end the process are answered at once
  const struct {
    DWORD event;
    BOOL handled;
  } cases[] = {{CTRL_C_EVENT, TRUE},      {CTRL_BREAK_EVENT, TRUE}, {CTRL_CLOSE_EVENT, TRUE},
               {3, FALSE},                {4, FALSE},              {CTRL_LOGOFF_EVENT, TRUE},
               {CTRL_SHUTDOWN_EVENT, TRUE}, {7, FALSE},            {100, FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    KvmStopRequested().store(0);
    EXPECT_EQ(KvmConsoleRoutine(c.event), c.handled);
    EXPECT_EQ(KvmStopRequested().load(), c.handled ? 1 : 0);
  }
}

TEST_F(ConsoleRoutine, CtrlCAndCtrlBreakAreAnsweredWithoutWaitingForTheServer) {
  // Nothing says the server stopped: a routine that waited would hold the test until CTest's
  // time-out.
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    KvmStopRequested().store(0);
    EXPECT_TRUE(KvmAnswerConsoleEvent(event, kNoTimeOut));
    EXPECT_EQ(KvmStopRequested().load(), 1);
  }
}

TEST_F(ConsoleRoutine, EventsThatEndTheProcessAreHeldUntilTheServerHasStopped) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    InstallConsoleCtrlHandler();  // a new run of the main block: not stopped yet
    KvmStopRequested().store(0);
    std::atomic<bool> answered{false};
    std::thread system([&] {
      EXPECT_TRUE(KvmAnswerConsoleEvent(event, kNoTimeOut));
      answered = true;
    });
    while (KvmStopRequested().load() == 0) std::this_thread::yield();
    EXPECT_FALSE(answered.load());  // the stop is requested, the answer waits
    KvmConsoleStopped();            // what the main block does once the server is freed
    system.join();
    EXPECT_TRUE(answered.load());
  }
}

}  // namespace
