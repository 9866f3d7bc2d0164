#include "kvm_clipboard_server_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kvm_clipboard_win.h"
#include "kvm_sim_platform.h"
#include "kvm_wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kClient = 7;

// A clock that moves `step` milliseconds on every reading (0 = stands still).
class TStepClock final : public IKvmClock {
 public:
  uint64_t NowMs() override { return now.fetch_add(step) + step; }
  uint64_t Peek() const { return now.load(); }
  std::atomic<uint64_t> now{5000000};
  std::atomic<uint64_t> step{0};
};

// What a scripted back-end saw, and on which thread.
struct TBackendLog {
  std::atomic<int> endReads{0};
  std::atomic<int> getTexts{0};
  std::thread::id createdOn;
  std::atomic<bool> destroyed{false};
  std::thread::id destroyedOn;
};

// A back-end whose read raises.
class TThrowingBackend final : public TKvmClipboardBackend {
 public:
  explicit TThrowingBackend(TBackendLog& log) : log_(log) {
    log_.createdOn = std::this_thread::get_id();
  }
  ~TThrowingBackend() override {
    log_.destroyedOn = std::this_thread::get_id();
    log_.destroyed = true;
  }
  bool IsAvailable() override { return true; }
  void EndRead() override { ++log_.endReads; }
  TKvmClipStatus GetText(TKvmBytes&) override {
    ++log_.getTexts;
    throw Exception("read failed");
  }
  TKvmClipStatus SetText(const TKvmBytes&) override { return ClipOk; }

 private:
  TBackendLog& log_;
};

struct TReceived {
  TKvmClipReply Reply;
  int64_t Client = 0;
};

class ClipboardWorkerTest : public ::testing::Test {
 protected:
  void StartWorker(TKvmClipboardBackendFactory factory = CreateClipboardBackend,
                   bool enabled = true) {
    worker = std::make_unique<TKvmClipboardServerWorker>(
        std::move(factory),
        [this](uint32_t e, int64_t id) {
          ++checks;
          return allowed.load() && e == epoch.load() && id == kClient;
        },
        [this](const TKvmClipReply& reply, int64_t id) {
          if (replyThrows.exchange(false)) throw Exception("queue exploded");
          if (onReply) onReply(reply);
          std::lock_guard<std::mutex> lock(mu);
          received.push_back({reply, id});
          return replyQueued.load();
        },
        enabled, clock);
    ASSERT_TRUE(worker->Start());
  }

  static TKvmClipRequest Request(uint32_t serial, uint8_t op, uint32_t known = 0,
                                 const std::string& text = {}, uint32_t e = 1) {
    TKvmClipRequest r;
    r.Epoch = e;
    r.Serial = serial;
    r.Op = op;
    r.KnownSerial = known;
    r.Text = text;
    return r;
  }

  // Waits for the n-th reply (1-based) and returns it.
  TReceived WaitReply(size_t n) {
    const bool got = KvmWaitUntil([&] { return Replies() >= n; });
    EXPECT_TRUE(got) << "no reply " << n;
    std::lock_guard<std::mutex> lock(mu);
    return got ? received[n - 1] : TReceived{};
  }

  size_t Replies() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }

  // Submits, retrying while the worker is still busy with an earlier request.
  bool SubmitWhenIdle(const TKvmClipRequest& request, int64_t client = kClient) {
    return KvmWaitUntil([&] { return worker->Submit(request, client); });
  }

  TKvmClipReply Ask(const TKvmClipRequest& request) {
    const size_t before = Replies();
    EXPECT_TRUE(SubmitWhenIdle(request));
    const TReceived got = WaitReply(before + 1);
    EXPECT_EQ(got.Client, kClient);
    return got.Reply;
  }

  // Waits until `checks` grew by `more`: the worker made that many passes or attempts.
  void WaitChecks(int more) {
    const int target = checks.load() + more;
    ASSERT_TRUE(KvmWaitUntil([&] { return checks.load() >= target; }))
        << "the worker made " << checks.load() << " of " << target << " checks";
  }

  TKvmSimPlatform sim;
  TStepClock clock;
  std::atomic<bool> allowed{true};
  std::atomic<uint32_t> epoch{1};
  std::atomic<int> checks{0};
  std::atomic<bool> replyQueued{true};
  std::atomic<bool> replyThrows{false};
  // Runs in the reply callback, on the worker's thread; set before StartWorker.
  std::function<void(const TKvmClipReply&)> onReply;
  std::mutex mu;
  std::vector<TReceived> received;
  std::unique_ptr<TKvmClipboardServerWorker> worker;  // last: stopped first
};

void ExpectReply(const TKvmClipReply& r, uint32_t serial, TKvmClipStatus set,
                 TKvmClipStatus get, const char* text = nullptr) {
  EXPECT_EQ(r.Epoch, 1u);
  EXPECT_EQ(r.Serial, serial);
  EXPECT_EQ(r.SetStatus, set);
  EXPECT_EQ(r.GetStatus, get);
  EXPECT_EQ(r.HasText, text != nullptr);
  EXPECT_EQ(r.Text, text ? text : "");
}

TEST_F(ClipboardWorkerTest, UnchangedTextIsNotSentAgainToTheViewerThatHoldsIt) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  ExpectReply(Ask(Request(1, ClipOpGet, 0)), 1, ClipNone, ClipOk, "abc");
  ExpectReply(Ask(Request(2, ClipOpGet, 1)), 2, ClipNone, ClipUnchanged);
  // An unchanged answer keeps the state: the viewer still holds reply 1's text.
  ExpectReply(Ask(Request(3, ClipOpGet, 1)), 3, ClipNone, ClipUnchanged);
  // A viewer that names no reply (or another one) gets the text.
  ExpectReply(Ask(Request(4, ClipOpGet, 0)), 4, ClipNone, ClipOk, "abc");
  ExpectReply(Ask(Request(5, ClipOpGet, 1)), 5, ClipNone, ClipOk, "abc");
  ExpectReply(Ask(Request(6, ClipOpGet, 5)), 6, ClipNone, ClipUnchanged);
  // Changed text.
  sim.clipboard.PutUnits(u"xyz");
  ExpectReply(Ask(Request(7, ClipOpGet, 6)), 7, ClipNone, ClipOk, "xyz");
}

TEST_F(ClipboardWorkerTest, SequenceNumberTellsARewriteOfTheSameText) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  ExpectReply(Ask(Request(1, ClipOpGet, 0)), 1, ClipNone, ClipOk, "abc");
  sim.clipboard.PutUnits(u"abc");  // written again: a new sequence number
  ExpectReply(Ask(Request(2, ClipOpGet, 1)), 2, ClipNone, ClipOk, "abc");
  // A back-end that knows no sequence number: the text alone decides.
  sim.clipboard.SetSequenceNumber(0);
  ExpectReply(Ask(Request(3, ClipOpGet, 2)), 3, ClipNone, ClipUnchanged);
  sim.clipboard.PutUnits(u"abd");
  sim.clipboard.SetSequenceNumber(0);
  ExpectReply(Ask(Request(4, ClipOpGet, 2)), 4, ClipNone, ClipOk, "abd");
}

TEST_F(ClipboardWorkerTest, DeliveredTextBelongsToOneClientAndEpoch) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  ExpectReply(Ask(Request(1, ClipOpGet, 0)), 1, ClipNone, ClipOk, "abc");
  epoch = 2;
  const TKvmClipReply r = Ask(Request(2, ClipOpGet, 1, {}, 2));
  EXPECT_EQ(r.GetStatus, ClipOk);
  EXPECT_EQ(r.Text, "abc");
}

TEST_F(ClipboardWorkerTest, AReplyThatWasNotQueuedIsNotRemembered) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  replyQueued = false;
  ExpectReply(Ask(Request(1, ClipOpGet, 0)), 1, ClipNone, ClipOk, "abc");
  replyQueued = true;
  ExpectReply(Ask(Request(2, ClipOpGet, 1)), 2, ClipNone, ClipOk, "abc");
}

TEST_F(ClipboardWorkerTest, SetThenReadNormalisesLineEnds) {
  StartWorker();
  ExpectReply(Ask(Request(1, ClipOpSet | ClipOpGet, 0, "a\r\nb")), 1, ClipOk, ClipOk, "a\nb");
  ExpectReply(Ask(Request(2, ClipOpSet, 0, "x\ny")), 2, ClipOk, ClipNone);
  ExpectReply(Ask(Request(3, ClipOpGet, 0)), 3, ClipNone, ClipOk, "x\ny");
  // A read after a set the viewer knows nothing about: the new text, not "unchanged".
  ExpectReply(Ask(Request(4, ClipOpSet | ClipOpGet, 3, "x\ny")), 4, ClipOk, ClipOk, "x\ny");
}

TEST_F(ClipboardWorkerTest, BusyClipboardIsRetriedUntilEachDeadline) {
  clock.step = 50;
  ASSERT_TRUE(sim.clipboard.HoldOpen(true));
  StartWorker();
  struct Case {
    uint8_t op;
    uint64_t deadline;
    TKvmClipStatus set, get;
  };
  const Case cases[] = {
      {ClipOpSet, KvmClipSetDeadlineMs, ClipBusy, ClipNone},
      {ClipOpGet, KvmClipGetDeadlineMs, ClipNone, ClipBusy},
      // The read is not tried after a failed set.
      {ClipOpSet | ClipOpGet, KvmClipSetDeadlineMs, ClipBusy, ClipNone},
  };
  uint32_t serial = 0;
  for (const Case& c : cases) {
    const uint64_t start = clock.Peek();
    const TKvmClipReply r = Ask(Request(++serial, c.op, 0, "t"));
    const uint64_t elapsed = clock.Peek() - start;
    EXPECT_EQ(r.SetStatus, c.set) << int(c.op);
    EXPECT_EQ(r.GetStatus, c.get) << int(c.op);
    EXPECT_FALSE(r.HasText);
    EXPECT_GE(elapsed, c.deadline) << int(c.op);
    EXPECT_LE(elapsed, c.deadline + 2 * clock.step) << int(c.op);
  }
  // Released in time: the retry succeeds.
  clock.step = 0;
  ASSERT_TRUE(SubmitWhenIdle(Request(++serial, ClipOpSet, 0, "late")));
  WaitChecks(3);
  sim.clipboard.HoldOpen(false);
  ExpectReply(WaitReply(serial).Reply, serial, ClipOk, ClipNone);
}

TEST_F(ClipboardWorkerTest, OneRequestAtATime) {
  clock.step = 0;  // a busy clipboard is retried for as long as the test wants
  ASSERT_TRUE(sim.clipboard.HoldOpen(true));
  StartWorker();
  ASSERT_TRUE(worker->Submit(Request(1, ClipOpGet), kClient));
  WaitChecks(2);
  EXPECT_FALSE(worker->Submit(Request(2, ClipOpGet), kClient));
  EXPECT_FALSE(worker->Submit(Request(1, ClipOpSet, 0, "x"), 99));
  sim.clipboard.PutUnits(u"ok");
  sim.clipboard.HoldOpen(false);
  ExpectReply(WaitReply(1).Reply, 1, ClipNone, ClipOk, "ok");
  // Busy is cleared once the reply is out.
  ExpectReply(Ask(Request(3, ClipOpGet, 1)), 3, ClipNone, ClipUnchanged);
  EXPECT_EQ(Replies(), 2u);
}

TEST_F(ClipboardWorkerTest, ARequestSentAsSoonAsTheReplyArrivesIsTaken) {
  // A viewer that sends its next request the moment it has a reply: here the reply callback
  // itself submits it. It is not refused as busy, and it is served after the first reply's
  // text was recorded as delivered.
  sim.clipboard.PutUnits(u"abc");
  std::atomic<int> accepted{-1};
  onReply = [this, &accepted](const TKvmClipReply& reply) {
    if (reply.Serial == 1) accepted = worker->Submit(Request(2, ClipOpGet, 1), kClient);
  };
  StartWorker();
  ASSERT_TRUE(worker->Submit(Request(1, ClipOpGet), kClient));
  ExpectReply(WaitReply(1).Reply, 1, ClipNone, ClipOk, "abc");
  ExpectReply(WaitReply(2).Reply, 2, ClipNone, ClipUnchanged);
  EXPECT_EQ(accepted.load(), 1);
}

TEST_F(ClipboardWorkerTest, ClientNotAllowedIsCancelledAtEveryStage) {
  sim.clipboard.PutUnits(u"secret");
  StartWorker();
  allowed = false;
  ExpectReply(Ask(Request(1, ClipOpGet)), 1, ClipNone, ClipNotAllowed);
  ExpectReply(Ask(Request(2, ClipOpSet | ClipOpGet, 0, "x")), 2, ClipNotAllowed, ClipNotAllowed);
  EXPECT_EQ(sim.clipboard.Block(KvmClipFormatUnicodeText)->substr(0, 2), std::string("s\0", 2));
  allowed = true;
  // A stale epoch.
  epoch = 3;
  ExpectReply(Ask(Request(3, ClipOpGet)), 3, ClipNone, ClipNotAllowed);
  epoch = 1;

  // Control lost while the read is retried: cancelled without text.
  clock.step = 0;
  ASSERT_TRUE(sim.clipboard.HoldOpen(true));
  ASSERT_TRUE(SubmitWhenIdle(Request(4, ClipOpGet)));
  WaitChecks(3);
  allowed = false;
  ExpectReply(WaitReply(4).Reply, 4, ClipNone, ClipNotAllowed);
}

TEST_F(ClipboardWorkerTest, IdleWorkerForgetsTheTextOfAClientThatLostControl) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  ExpectReply(Ask(Request(1, ClipOpGet, 0)), 1, ClipNone, ClipOk, "abc");
  allowed = false;
  WaitChecks(1);  // an idle pass that finds the client refused
  allowed = true;
  ExpectReply(Ask(Request(2, ClipOpGet, 1)), 2, ClipNone, ClipOk, "abc");
}

TEST_F(ClipboardWorkerTest, NoUsableBackEndAnswersUnavailable) {
  struct Case {
    const char* name;
    TKvmClipboardBackendFactory factory;
    bool enabled;
    bool failWindow;
  };
  const Case cases[] = {
      {"disabled", CreateClipboardBackend, false, false},
      {"factory raises", [] () -> std::unique_ptr<TKvmClipboardBackend> {
         throw Exception("no clipboard");
       }, true, false},
      {"factory gives none", [] { return std::unique_ptr<TKvmClipboardBackend>(); }, true, false},
      {"no window", CreateClipboardBackend, true, true},
  };
  for (const Case& c : cases) {
    if (c.failWindow) sim.desk.FailAlways("CreateWindowEx", true);
    received.clear();
    StartWorker(c.factory, c.enabled);
    ExpectReply(Ask(Request(1, ClipOpSet | ClipOpGet, 0, "x")), 1, ClipUnavailable,
                ClipUnavailable);
    ExpectReply(Ask(Request(2, ClipOpGet)), 2, ClipNone, ClipUnavailable);
    worker.reset();
  }
}

TEST_F(ClipboardWorkerTest, ExceptionWhileServingAnswersFailedAndEndsTheRead) {
  TBackendLog log;
  StartWorker([&log] { return std::make_unique<TThrowingBackend>(log); });
  // 7 for the set status too though no set was asked for, as the viewer can tell it apart.
  ExpectReply(Ask(Request(1, ClipOpGet)), 1, ClipFailed, ClipFailed);
  EXPECT_EQ(log.endReads.load(), 1);
  // A successful set keeps its status.
  ExpectReply(Ask(Request(2, ClipOpSet | ClipOpGet, 0, "x")), 2, ClipOk, ClipFailed);
  EXPECT_EQ(log.endReads.load(), 2);
  // The back-end lives and dies on the worker's thread.
  EXPECT_NE(log.createdOn, std::this_thread::get_id());
  worker.reset();
  EXPECT_TRUE(log.destroyed.load());
  EXPECT_EQ(log.destroyedOn, log.createdOn);
}

TEST_F(ClipboardWorkerTest, ReplyCallbackThatRaisesDoesNotEndTheService) {
  sim.clipboard.PutUnits(u"abc");
  StartWorker();
  replyThrows = true;
  ASSERT_TRUE(worker->Submit(Request(1, ClipOpGet), kClient));
  // The next request is taken (not refused as busy for ever) and answered.
  ASSERT_TRUE(SubmitWhenIdle(Request(2, ClipOpGet, 1)));
  // The raising reply was not delivered: the text is sent, not "unchanged".
  ExpectReply(WaitReply(1).Reply, 2, ClipNone, ClipOk, "abc");
}

TEST_F(ClipboardWorkerTest, StoppingDuringARetryEndsItAtOnceWithoutReply) {
  clock.step = 0;
  ASSERT_TRUE(sim.clipboard.HoldOpen(true));
  StartWorker();
  ASSERT_TRUE(worker->Submit(Request(1, ClipOpGet), kClient));
  WaitChecks(3);
  EXPECT_EQ(sim.clipboard.Windows(), 1u);
  const auto start = std::chrono::steady_clock::now();
  worker->StopWorker();
  EXPECT_FALSE(worker->Submit(Request(2, ClipOpGet), kClient));
  worker.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Replies(), 0u);
  // The back-end's window was destroyed with it.
  EXPECT_EQ(sim.clipboard.Windows(), 0u);
}

}  // namespace
