// Stop requests on POSIX systems: the signals that stand for the console events.
#include "kvm_console.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "kvm_console_posix.h"
#include "kvm_main.h"

namespace {

TEST(ConsoleEvents, EachStopSignalStandsForAConsoleEvent) {
  EXPECT_EQ(KvmConsoleEventOf(SIGINT), KvmCtrlCEvent);
  EXPECT_EQ(KvmConsoleEventOf(SIGQUIT), KvmCtrlBreakEvent);
  EXPECT_EQ(KvmConsoleEventOf(SIGHUP), KvmCloseEvent);
  EXPECT_EQ(KvmConsoleEventOf(SIGTERM), KvmShutdownEvent);
  EXPECT_EQ(KvmConsoleEventOf(SIGUSR1), -1);
  EXPECT_EQ(KvmConsoleEventOf(SIGPIPE), -1);
}

TEST(ConsoleEvents, OnceInstalledEachStopSignalOnlyRequestsTheStop) {
  InstallConsoleCtrlHandler();
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    KvmStopRequested().store(0);
    ASSERT_EQ(raise(signal), 0);  // handled on this thread before raise returns
    EXPECT_EQ(KvmStopRequested().load(), 1);
  }
  KvmStopRequested().store(0);
}

}  // namespace
