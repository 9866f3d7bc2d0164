#include "kvm_sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(KvmEvent, AutoResetLetsOneWaitThrough) {
  TKvmEvent ev;
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  ev.Set();  // a second set before any wait does not count twice
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(10));
}

class Echo : public TKvmThread {
 public:
  ~Echo() override {
    Terminate();
    wake.Set();
    WaitFor();
  }
  TKvmEvent wake, done;
  std::atomic<int> jobs{0};

 protected:
  void Execute() override {
    while (true) {
      wake.Wait(-1);
      if (Terminated()) return;
      jobs.fetch_add(1);
      done.Set();
    }
  }
};

TEST(KvmThread, RunsJobsAndStops) {
  Echo t;
  EXPECT_TRUE(t.Finished());
  ASSERT_TRUE(t.Start());
  for (int i = 0; i < 3; ++i) {
    t.wake.Set();
    ASSERT_TRUE(t.done.Wait(5000));
  }
  EXPECT_EQ(t.jobs.load(), 3);
  t.Terminate();
  t.wake.Set();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
}

TEST(KvmThread, InjectedStartFailureCanBeRetried) {
  Echo t;
  TKvmThread::failNextStarts = 1;
  EXPECT_FALSE(t.Start());
  EXPECT_FALSE(t.Started());
  EXPECT_TRUE(t.Start());
  EXPECT_TRUE(t.Started());
}

}  // namespace
