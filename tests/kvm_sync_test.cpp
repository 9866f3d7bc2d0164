#include "kvm_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(KvmEvent, AutoResetLetsOneWaitThrough) {
  TKvmEvent ev;
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  ev.Set();  // a second set before any wait does not count twice
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(10));
}

uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count());
}

// The precise waits do not end early (within the clock's last millisecond; how much later they
// end depends on the machine's load, so it is the frame-rate benchmark's business), and a set
// event ends one at once.
TEST(KvmWaits, TimedWaitsLastTheirLengthAndTheEventEndsThem) {
  IKvmWaits& waits = KvmSystemWaits();
  TKvmEvent ev;
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(waits.WaitEvent(ev, 20));
  EXPECT_GE(ElapsedMs(t), 19u);
  t = std::chrono::steady_clock::now();
  waits.Sleep(15);
  EXPECT_GE(ElapsedMs(t), 14u);

  ev.Set();
  EXPECT_TRUE(waits.WaitEvent(ev, 60000));
  // The timer armed for the wait that the event ended leaves nothing behind: the next wait
  // lasts its own length again, and a sleep too.
  t = std::chrono::steady_clock::now();
  EXPECT_FALSE(waits.WaitEvent(ev, 20));
  EXPECT_GE(ElapsedMs(t), 19u);
  ev.Set();
  EXPECT_TRUE(ev.Wait(5));
  t = std::chrono::steady_clock::now();
  waits.Sleep(10);
  EXPECT_GE(ElapsedMs(t), 9u);

  // Pacing on and off (the raised timer resolution, where one is needed) changes no result.
  waits.SetPacing(true);
  EXPECT_FALSE(waits.WaitEvent(ev, 1));
  waits.SetPacing(false);
  RecordProperty("high_resolution_timers", KvmHighResolutionWaits() ? "yes" : "no");
}

// A wait on another thread is ended by Set, however long it was asked to last.
TEST(KvmWaits, SetEndsATimedWaitOnAnotherThread) {
  TKvmEvent go, ev;
  std::atomic<bool> result{false};
  std::thread waiter([&] {
    go.Set();
    result = KvmSystemWaits().WaitEvent(ev, 600000);
  });
  ASSERT_TRUE(go.Wait(60000));
  ev.Set();
  waiter.join();
  EXPECT_TRUE(result.load());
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

#ifdef _WIN32
// A worker's stack is reserved at its size and committed page by page as it grows, so that
// the system counts only what it uses against the commit limit. Wine commits every thread's
// stack whole, whatever it is asked: there this holds only on Windows itself.
TEST(KvmThread, AWorkersStackIsReservedAndNotCommittedWhole) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine commits every thread stack whole";
  }
  class TStackReader final : public TKvmThread {
   public:
    SIZE_T Reserved = 0;
    SIZE_T Committed = 0;

   protected:
    void Execute() override {
      MEMORY_BASIC_INFORMATION region{};
      if (VirtualQuery(&region, &region, sizeof region) == 0) return;  // this thread's stack
      char* const base = static_cast<char*>(region.AllocationBase);
      for (char* at = base; VirtualQuery(at, &region, sizeof region) != 0 &&
                            region.AllocationBase == base;
           at += region.RegionSize) {
        Reserved += region.RegionSize;
        if (region.State == MEM_COMMIT) Committed += region.RegionSize;
      }
    }
  };
  TStackReader reader;
  ASSERT_TRUE(reader.Start());
  reader.WaitFor();
  EXPECT_GE(reader.Reserved, TKvmThread::kDefaultStackSize);
  EXPECT_LT(reader.Committed, TKvmThread::kDefaultStackSize / 4);
}
#endif

}  // namespace
