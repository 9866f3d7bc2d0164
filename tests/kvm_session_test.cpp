#include "kvm_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kvm_log_capture.h"
#include "kvm_platform.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_session.h"

namespace {

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : session(desk), scope(Platform()) {
    KvmResetSessionUnit();
    std::string err;
    EXPECT_TRUE(SetSessionPolicy("strict", err));
    EXPECT_EQ(err, "");
  }
  ~SessionTest() override { KvmResetSessionUnit(); }

  TKvmPlatform Platform() {
    TKvmPlatform p;
    p.Clock = &desk.clock;
    p.Session = &session;
    return p;
  }

  void Policy(const std::string& policy) {
    std::string err;
    EXPECT_TRUE(SetSessionPolicy(policy, err));
  }

  // Polls and returns what was printed.
  std::string Poll() {
    TKvmLogCapture stdoutLog;
    PollSessionState();
    return stdoutLog.Text();
  }

  TKvmSessionState State(uint32_t* epoch = nullptr) {
    TKvmSessionState s;
    uint32_t e;
    GetSessionState(s, e);
    if (epoch) *epoch = e;
    return s;
  }

  TKvmSimDesktop desk;
  TKvmSimSession session;
  TKvmPlatformScope scope;
};

TEST_F(SessionTest, UnknownWithEpochOneBeforeTheFirstPoll) {
  uint32_t epoch = 0;
  EXPECT_EQ(State(&epoch), SessionUnknown);
  EXPECT_EQ(epoch, 1u);
  EXPECT_FALSE(IsSessionActive());
}

TEST_F(SessionTest, LockAndUnlockPublishOneLineAndOneEpochEach) {
  EXPECT_EQ(Poll(), "[session] Session active epoch=2\n");
  EXPECT_TRUE(IsSessionActive());

  desk.clock.Advance(200);
  EXPECT_EQ(Poll(), "");  // nothing changed: nothing printed

  desk.SetWorkstationLocked(true);
  desk.clock.Advance(200);
  EXPECT_EQ(Poll(), "[session] Session verrouillee epoch=3\n");
  desk.clock.Advance(200);
  EXPECT_EQ(Poll(), "");  // a lasting condition gives one line

  desk.SetWorkstationLocked(false);
  desk.clock.Advance(200);
  EXPECT_EQ(Poll(), "[session] Session active epoch=4\n");
  uint32_t epoch = 0;
  EXPECT_EQ(State(&epoch), SessionActive);
  EXPECT_EQ(epoch, 4u);
}

TEST_F(SessionTest, PollsAtMostOncePer200Ms) {
  Poll();
  uint64_t queries = desk.Calls("ProcessIdToSessionId");
  desk.SetWorkstationLocked(true);
  desk.clock.Advance(199);
  EXPECT_EQ(Poll(), "");
  EXPECT_EQ(desk.Calls("ProcessIdToSessionId"), queries);  // no query at all
  EXPECT_EQ(State(), SessionActive);

  desk.clock.Advance(1);
  EXPECT_EQ(Poll(), "[session] Session verrouillee epoch=3\n");
  EXPECT_EQ(desk.Calls("ProcessIdToSessionId"), queries + 1);
}

TEST_F(SessionTest, ThrottleMeasuresFromTheEndOfThePreviousPoll) {
  Poll();
  desk.clock.Advance(150);
  Poll();  // throttled: must not move the time of the last check
  desk.clock.Advance(50);
  desk.SetWorkstationLocked(true);
  EXPECT_EQ(Poll(), "[session] Session verrouillee epoch=3\n");
}

TEST_F(SessionTest, PublishedStateGoesStaleAfter1000MsWithoutPoll) {
  Poll();
  desk.clock.Advance(1000);
  uint32_t epoch = 0;
  EXPECT_EQ(State(&epoch), SessionActive);
  desk.clock.Advance(1);
  EXPECT_EQ(State(&epoch), SessionUnknown);
  EXPECT_EQ(epoch, 2u);  // staleness does not advance the epoch
  EXPECT_FALSE(IsSessionActive());

  EXPECT_EQ(Poll(), "");  // polling again revives the same published state
  EXPECT_EQ(State(&epoch), SessionActive);
  EXPECT_EQ(epoch, 2u);
}

// What each condition publishes under the strict and the lenient policy.
TEST_F(SessionTest, ConditionsUnderBothPolicies) {
  struct Case {
    const char* name;
    std::function<void(TKvmSimDesktop&, TKvmSimSession&)> setup;
    TKvmSessionState strict, lenient;
  };
  const Case cases[] = {
      {"services session", [](auto&, auto& s) { s.SetSessionId(0); }, SessionInactive,
       SessionInactive},
      {"disconnected", [](auto&, auto& s) { s.SetConnectState(4); }, SessionInactive,
       SessionInactive},
      {"session id unreadable",
       [](auto& d, auto&) { d.FailAlways("ProcessIdToSessionId", true); }, SessionUnknown,
       SessionActive},
      {"connect state query fails",
       [](auto& d, auto&) { d.FailAlways("WTSQuerySessionInformation", true); },
       SessionUnknown, SessionActive},
      {"connect state buffer of 3 bytes",
       [](auto&, auto& s) { s.SetConnectInfo(std::string(3, '\0')); }, SessionUnknown,
       SessionActive},
      {"no connect state buffer", [](auto&, auto& s) { s.SetConnectInfo(""); },
       SessionUnknown, SessionActive},
      {"query throws", [](auto& d, auto&) { d.FailAlways("SessionQueryThrows", true); },
       SessionUnknown, SessionActive},
      {"input desktop cannot be opened",
       [](auto& d, auto&) { d.FailAlways("OpenInputDesktop", true); }, SessionLocked,
       SessionLocked},
      {"input desktop is another one",
       [](auto&, auto& s) { s.SetInputDesktopName(u"Screen-saver"); }, SessionLocked,
       SessionLocked},
  };
  for (const Case& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " strict" : " backend"));
      TKvmSimDesktop d;
      TKvmSimSession s(d);
      TKvmPlatform p;
      p.Clock = &d.clock;
      p.Session = &s;
      TKvmPlatformScope local(p);
      KvmResetSessionUnit();
      Policy(strict ? "strict" : "backend");
      c.setup(d, s);
      std::string out = Poll();
      TKvmSessionState want = strict ? c.strict : c.lenient;
      EXPECT_EQ(State(), want);
      // Unknown is already the published state: no line for it.
      EXPECT_EQ(out.empty(), want == SessionUnknown) << out;
    }
  }
}

TEST_F(SessionTest, PolicyNameIsExactAndCaseSensitive) {
  Policy("Strict");  // not "strict": lenient
  desk.FailAlways("WTSQuerySessionInformation", true);
  Poll();
  EXPECT_EQ(State(), SessionActive);
}

TEST_F(SessionTest, AnotherSessionIdLatchesSessionChangedUntilThePolicyIsSetAgain) {
  Poll();  // first id seen: windows:1
  session.SetSessionId(2);
  desk.clock.Advance(200);
  EXPECT_EQ(Poll(),
            "[session] Session changed: restart the server in the intended session epoch=3\n");

  // Whatever the later queries give, the state stays changed.
  session.SetSessionId(1);
  desk.clock.Advance(200);
  EXPECT_EQ(Poll(), "");
  desk.FailNext("ProcessIdToSessionId");  // an empty id neither records nor compares
  desk.clock.Advance(200);
  Poll();
  uint32_t epoch = 0;
  EXPECT_EQ(State(&epoch), SessionChanged);
  EXPECT_EQ(epoch, 3u);

  // Setting the policy clears the latch and the first id, and keeps the epoch.
  Policy("strict");
  EXPECT_EQ(State(&epoch), SessionUnknown);
  EXPECT_EQ(epoch, 3u);
  session.SetSessionId(2);
  EXPECT_EQ(Poll(), "[session] Session active epoch=4\n");
}

TEST_F(SessionTest, FirstIdIsTheFirstNonEmptyOne) {
  desk.FailNext("ProcessIdToSessionId");
  Poll();  // no id: unknown
  session.SetSessionId(5);
  desk.clock.Advance(200);
  Poll();
  EXPECT_EQ(State(), SessionActive);  // windows:5 is the first id seen
  session.SetSessionId(1);
  desk.clock.Advance(200);
  Poll();
  EXPECT_EQ(State(), SessionChanged);
}

// Readers on other threads see a consistent state while the capture thread polls.
TEST_F(SessionTest, ReadersRunConcurrentlyWithThePoll) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      TKvmSessionState s;
      uint32_t e;
      GetSessionState(s, e);
      if (e == 0 || s > SessionChanged) bad.fetch_add(1);
    }
  });
  TKvmLogCapture stdoutLog;
  for (int i = 0; i < 200; ++i) {
    desk.SetWorkstationLocked(i % 2 == 1);
    desk.clock.Advance(200);
    PollSessionState();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  uint32_t epoch = 0;
  EXPECT_EQ(State(&epoch), SessionLocked);
  EXPECT_EQ(epoch, 201u);
}

}  // namespace
