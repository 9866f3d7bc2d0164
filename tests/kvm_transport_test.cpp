#include "kvm_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kvm_log_capture.h"
#include "kvm_test_system.h"
#include "kvm_wait.h"
#include "kvm_ws_test_client.h"

namespace {

// An aborted connection ends with a reset. Wine's close does not always honour the zero
// linger: there the stream ends, either way.
void ExpectAbortedEnd(TKvmStreamEnd end, int round = 0) {
  if (KvmRunsUnderWine()) {
    EXPECT_NE(end, TKvmStreamEnd::Error) << "round " << round;
  } else {
    EXPECT_EQ(end, TKvmStreamEnd::Reset) << "round " << round;
  }
}

// ---- the queue and the connection list, without sockets ------------------------------------

// A connection without a network: counts wakes and aborts, and lets a test hold its queue
// lock the way a concurrent appender would.
class FakeConnection : public TKvmConnectionEntry {
 public:
  explicit FakeConnection(uint64_t id, TState state = TState::Run) : TKvmConnectionEntry(id) {
    SetState(state);
  }
  void Abort() override { aborts.fetch_add(1); }
  std::mutex& QueueLock() { return queueLock_; }

  std::atomic<int> aborts{0};
  std::atomic<int> wakes{0};

 protected:
  void WakeWriter() override { wakes.fetch_add(1); }
};

TKvmWsFrames Binaries(size_t count, size_t bytesEach) {
  TKvmWsFrames frames;
  for (size_t i = 0; i < count; ++i)
    frames.push_back(TKvmWsFrame::Binary(MakePacket(TKvmBytes(bytesEach, 'v'))));
  return frames;
}

class ConnectionListTest : public ::testing::Test {
 protected:
  void SetUp() override { list.Add(conn); }

  TKvmConnectionList list;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(7);
};

TEST_F(ConnectionListTest, StatusOfEachCallOnAnEmptyQueue) {
  const uint64_t quarter = KvmMaxQueuedBytes / 4;
  TKvmWsFrames ping = Binaries(1, 10);
  ping.push_back({focPing, MakePacket("p")});
  TKvmWsFrames nullPayload = Binaries(1, 10);
  nullPayload.push_back({focText, nullptr});
  TKvmWsFrames oneByteOver = Binaries(4, quarter);
  oneByteOver.push_back(TKvmWsFrame::Text("x"));
  const struct {
    const char* name;
    TKvmWsFrames frames;
    uint64_t id;
    TKvmSendStatus expected;
  } cases[] = {
      {"empty list", {}, 7, SendInvalid},
      {"65 frames", Binaries(65, 1), 7, SendOverLimit},
      {"binary then ping", ping, 7, SendInvalid},
      {"null payload", nullPayload, 7, SendInvalid},
      {"4 MiB + 1 byte", oneByteOver, 7, SendOverLimit},
      {"unknown id", Binaries(1, 1), 8, SendGone},
      {"64 frames of exactly 4 MiB", Binaries(64, KvmMaxQueuedBytes / 64), 7, SendQueued},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.QueueFrames(c.frames, c.id), c.expected) << c.name;
    if (c.expected != SendQueued) {
      EXPECT_EQ(conn->PendingFrames(), 0u) << c.name;
    }
  }
  EXPECT_EQ(conn->PendingFrames(), 64u);
  EXPECT_EQ(conn->PendingBytes(), KvmMaxQueuedBytes);
}

TEST_F(ConnectionListTest, PendingFramesAndBytesCountTowardsTheLimits) {
  ASSERT_EQ(list.QueueFrames(Binaries(60, 1000), 7), SendQueued);
  EXPECT_EQ(list.QueueFrames(Binaries(5, 1), 7), SendOverLimit);
  EXPECT_EQ(conn->PendingFrames(), 60u);
  EXPECT_EQ(conn->PendingBytes(), 60000u);
  EXPECT_EQ(list.QueueFrames(Binaries(4, 1), 7), SendQueued);
  EXPECT_EQ(conn->PendingFrames(), 64u);

  // Bytes: 3 MiB pending leave room for exactly 1 MiB more.
  auto other = std::make_shared<FakeConnection>(9);
  list.Add(other);
  ASSERT_EQ(list.QueueFrames(Binaries(3, 1 << 20), 9), SendQueued);
  EXPECT_EQ(list.QueueFrames(Binaries(1, (1 << 20) + 1), 9), SendOverLimit);
  EXPECT_EQ(other->PendingBytes(), 3u << 20);
  EXPECT_EQ(list.QueueFrames(Binaries(1, 1 << 20), 9), SendQueued);
  EXPECT_EQ(other->PendingBytes(), KvmMaxQueuedBytes);
}

TEST_F(ConnectionListTest, HeldQueueLockGivesBusyAndAppendsNothing) {
  {
    std::lock_guard<std::mutex> held(conn->QueueLock());
    EXPECT_EQ(list.QueueFrames(Binaries(1, 10), 7), SendBusy);
  }
  EXPECT_EQ(conn->PendingFrames(), 0u);
  EXPECT_EQ(conn->wakes.load(), 0);
  EXPECT_EQ(list.QueueFrames(Binaries(1, 10), 7), SendQueued);
}

TEST_F(ConnectionListTest, OnlyRunningConnectionsTakeFramesButAbortReachesAny) {
  for (auto state : {TKvmConnectionEntry::TState::Create, TKvmConnectionEntry::TState::Close}) {
    conn->SetState(state);
    EXPECT_EQ(list.QueueFrames(Binaries(1, 1), 7), SendGone);
    list.Abort(7);
  }
  EXPECT_EQ(conn->aborts.load(), 2);
  list.Abort(12345);  // unknown: nothing happens
  list.Remove(7);
  list.Abort(7);
  EXPECT_EQ(conn->aborts.load(), 2);
}

TEST_F(ConnectionListTest, StoppingGivesGoneExceptToAnEmptyList) {
  list.SetStopping();
  EXPECT_EQ(list.QueueFrames({}, 7), SendInvalid);
  EXPECT_EQ(list.QueueFrames(Binaries(1, 1), 7), SendGone);
}

TEST_F(ConnectionListTest, WriterIsWokenOnceAndTakesEverythingInOrderWithoutCopies) {
  const TKvmWsFrames first = Binaries(2, 5), second = {TKvmWsFrame::Text("t")};
  ASSERT_EQ(list.QueueFrames(first, 7), SendQueued);
  ASSERT_EQ(list.QueueFrames(second, 7), SendQueued);
  EXPECT_EQ(conn->wakes.load(), 1);  // the second found the writer already due

  TKvmWsFrames taken;
  ASSERT_TRUE(conn->TakePending(taken));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].Payload, first[0].Payload);  // the same shared bytes
  EXPECT_EQ(taken[1].Payload, first[1].Payload);
  EXPECT_EQ(taken[2].Opcode, focText);
  EXPECT_EQ(conn->PendingBytes(), 0u);

  // While the writer sends, appends do not wake it again; once it finds the queue empty
  // it goes idle and the next append wakes it.
  ASSERT_EQ(list.QueueFrames(second, 7), SendQueued);
  EXPECT_EQ(conn->wakes.load(), 1);
  ASSERT_TRUE(conn->TakePending(taken));
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_FALSE(conn->TakePending(taken));
  EXPECT_TRUE(taken.empty());
  ASSERT_EQ(list.QueueFrames(second, 7), SendQueued);
  EXPECT_EQ(conn->wakes.load(), 2);
}

// Appenders on several threads against a writer taking batches: nothing is lost or
// reordered per appender, nobody waits, and busy or full queues are reported as such.
TEST_F(ConnectionListTest, ConcurrentAppendersAndWriterKeepEachAppendersOrder) {
  constexpr int kThreads = 3, kFrames = 3000;
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> seen(kThreads);
  std::thread writer([&] {
    TKvmWsFrames batch;
    for (;;) {
      const bool finished = done.load();
      while (conn->TakePending(batch))
        for (const TKvmWsFrame& f : batch) {
          const int who = f.Payload->at(0) - 'a';
          seen[who].push_back(std::stoi(f.Payload->substr(1)));
        }
      if (finished) return;
      std::this_thread::yield();
    }
  });
  std::atomic<int> busy{0};
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t)
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const TKvmWsFrames frames{TKvmWsFrame::Binary(
            MakePacket(std::string(1, static_cast<char>('a' + t)) + std::to_string(i)))};
        TKvmSendStatus st = SendBusy;
        ASSERT_TRUE(KvmWaitUntil(
            [&] {
              st = list.QueueFrames(frames, 7);
              if (st == SendBusy) busy.fetch_add(1);
              return st != SendBusy && st != SendOverLimit;
            },
            KvmWaitLimit, std::chrono::milliseconds(0)))
            << "frame " << i << " of appender " << t << " never found room";
        ASSERT_EQ(st, SendQueued);
      }
    });
  for (auto& t : appenders) t.join();
  done.store(true);
  writer.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kFrames)) << t;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

// A new list used by several threads at once, as a server's is by its first connections:
// every connection added is in it, whatever the system's lock does the first time it is used
// (MinGW's reader/writer lock failed some of those lock calls, and the adds raced).
TEST(ConnectionList, ThreadsUsingANewListAtOnceLoseNoConnection) {
  constexpr int kRounds = 300, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    TKvmConnectionList list;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        started.fetch_add(1);
        while (started.load() < kThreads) std::this_thread::yield();  // all start together
        list.Add(std::make_shared<FakeConnection>(t + 1));
        (void)list.Find(t + 1);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(list.Count(), static_cast<size_t>(kThreads)) << "round " << round;
    for (int t = 0; t < kThreads; ++t) ASSERT_NE(list.Find(t + 1), nullptr) << "round " << round;
  }
}

// ---- the server on loopback, driven by a minimal raw client --------------------------------

// Records the callbacks and lets a test wait for them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;  // "upgrade <id> <path>", "frame <id> <op> <payload>", ...
  int upgradeStatus = 200;
  // Runs after a frame is recorded, on the connection's strand (set before Start).
  std::function<void(uint64_t id, const TKvmBytes& payload)> react;

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  bool WaitFor(const std::string& e) {
    return KvmWaitUntil([&] { return Count(e) > 0; });
  }
  int Count(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }

  TKvmTransportEvents Events() {
    TKvmTransportEvents ev;
    ev.OnUpgrade = [this](uint64_t id, const std::string& path, const std::string&) {
      Add("upgrade " + std::to_string(id) + " " + path);
      return upgradeStatus;
    };
    ev.OnFrame = [this](uint64_t id, TKvmWsOpcode op, const TKvmBytes& payload) {
      Add("frame " + std::to_string(id) + " " + std::to_string(op) + " " + payload);
      if (react) react(id, payload);
    };
    ev.OnCloseFrame = [this](uint64_t id) { Add("closeframe " + std::to_string(id)); };
    ev.OnInvalidText = [this](uint64_t id) { Add("invalidtext " + std::to_string(id)); };
    ev.OnDisconnect = [this](uint64_t id) { Add("disconnect " + std::to_string(id)); };
    return ev;
  }
};

class TransportServerTest : public ::testing::Test {
 protected:
  void Start() {
    settings.Port = 0;
    server = std::make_unique<TKvmWebSocketServer>(settings, rec.Events());
  }
  int LoggedCount(const std::string& text) const {
    int n = 0;
    for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Queues 512 KiB at a time to a connection whose peer reads nothing, until the socket
  // buffers and then the queue are full; the last status (SendOverLimit once full).
  TKvmSendStatus FillStalledConnection(uint64_t id) {
    const TKvmWsFrames chunk = Binaries(8, 64 * 1024);
    TKvmSendStatus st = SendQueued;
    EXPECT_TRUE(KvmWaitUntil([&] {
      st = server->QueueConnectionFrames(chunk, id);
      return st == SendOverLimit;
    })) << "the queue never filled; last status " << st;
    return st;
  }
  // Queues frames, retrying while the connection's writer holds the queue lock a moment.
  TKvmSendStatus QueueWhenFree(const TKvmWsFrames& frames, uint64_t id) {
    TKvmSendStatus st = SendBusy;
    const auto free = [&] {
      st = server->QueueConnectionFrames(frames, id);
      return st != SendBusy;
    };
    EXPECT_TRUE(KvmWaitUntil(free, KvmWaitLimit, std::chrono::milliseconds(0)))
        << "the queue lock stayed held";
    return st;
  }
  // Connects and upgrades; returns the connection id the server gave.
  uint64_t Open(TKvmWsTestClient& client) {
    EXPECT_TRUE(client.connected());
    const std::string head = client.Upgrade("kvm");
    EXPECT_NE(head.find("101"), std::string::npos) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    EXPECT_NE(head.find("vimbrix9"), std::string::npos) << head;
    // The upgrade event was the last one recorded for this connection.
    const auto events = rec.Snapshot();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->rfind("upgrade ", 0) == 0) return std::stoull(it->substr(8));
    return 0;
  }

  TKvmLogCapture log;
  Recorder rec;
  TKvmTransportSettings settings;
  std::unique_ptr<TKvmWebSocketServer> server;
};

TEST_F(TransportServerTest, FramesBothWaysThenCloseFrameAndOneDisconnect) {
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  ASSERT_NE(id, 0u);
  const std::string sid = std::to_string(id);

  client.SendFrame(2, "bin");
  client.SendFrame(1, "AUTH x jpeg");
  ASSERT_TRUE(rec.WaitFor("frame " + sid + " 1 AUTH x jpeg"));
  const auto events = rec.Snapshot();
  const auto bin = std::find(events.begin(), events.end(), "frame " + sid + " 2 bin");
  ASSERT_NE(bin, events.end());
  EXPECT_LT(bin - events.begin(),
            std::find(events.begin(), events.end(), "frame " + sid + " 1 AUTH x jpeg") -
                events.begin());

  // Queued from this thread, sent in order by the connection's strand.
  ASSERT_EQ(QueueWhenFree({TKvmWsFrame::Text("OK VIEW"),
                           TKvmWsFrame::Binary(MakePacket(TKvmBytes(300, 'z')))},
                          id),
            SendQueued);
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(client.ReadFrame(op, payload));
  EXPECT_EQ(op, 1);
  EXPECT_EQ(payload, "OK VIEW");
  ASSERT_TRUE(client.ReadFrame(op, payload));
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, TKvmBytes(300, 'z'));

  client.SendFrame(8, std::string("\x03\xe8", 2));
  ASSERT_TRUE(client.ReadFrame(op, payload));
  EXPECT_EQ(op, 8);  // the close is answered
  EXPECT_TRUE(rec.WaitFor("closeframe " + sid));  // as it arrived, before the TCP close
  EXPECT_EQ(rec.Count("disconnect " + sid), 0);
  EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Orderly);  // the server closes its side first
  client.ShutdownWrite();
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  EXPECT_EQ(rec.Count("closeframe " + sid), 1);
  EXPECT_EQ(server->QueueConnectionFrames({TKvmWsFrame::Text("late")}, id), SendGone);

  // A second connection gets a new id.
  TKvmWsTestClient again(server->Port());
  const uint64_t next = Open(again);
  EXPECT_GT(next, id);
  server->Stop();
  EXPECT_EQ(rec.Count("disconnect " + sid), 1);
  EXPECT_EQ(rec.Count("disconnect " + std::to_string(next)), 1);  // stop ends it too
}

TEST_F(TransportServerTest, RefusedUpgradeAnswersTheStatusAndIsNoConnection) {
  rec.upgradeStatus = 429;
  Start();
  TKvmWsTestClient client(server->Port());
  const std::string head = client.Upgrade("kvm");
  EXPECT_EQ(head.rfind("HTTP/1.1 429", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Orderly);
  server->Stop();
  for (const std::string& e : rec.Snapshot()) {
    EXPECT_EQ(e.rfind("disconnect", 0), std::string::npos) << e;
  }
}

TEST_F(TransportServerTest, AbortFromAnotherThreadResetsAStalledConnection) {
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  // The client reads nothing: keep queueing until the socket buffers are full and the
  // queue reports over limit, so the abort lands while a write is stuck in flight.
  const TKvmSendStatus st = FillStalledConnection(id);
  ASSERT_EQ(st, SendOverLimit);
  std::thread([&] { server->AbortConnection(id); }).join();
  ASSERT_TRUE(rec.WaitFor("disconnect " + std::to_string(id)));
  EXPECT_EQ(server->QueueConnectionFrames(Binaries(8, 64 * 1024), id), SendGone);
  ExpectAbortedEnd(client.ReadToEnd());
  server->AbortConnection(id);  // gone: nothing happens
  server->Stop();
  EXPECT_EQ(rec.Count("disconnect " + std::to_string(id)), 1);
  EXPECT_EQ(rec.Count("closeframe " + std::to_string(id)), 0);
}

// The connection takes frames from its accepted upgrade on, and sends them after the 101:
// a client that has read the 101 can be sent frames at once, never SendGone.
TEST_F(TransportServerTest, AClientHoldingThe101CanBeSentFramesAtOnce) {
  Start();
  for (int i = 0; i < 30; ++i) {
    TKvmWsTestClient client(server->Port());
    const uint64_t id = Open(client);
    ASSERT_EQ(QueueWhenFree({TKvmWsFrame::Text("hi")}, id), SendQueued) << i;
    uint8_t op = 0;
    std::string payload;
    ASSERT_TRUE(client.ReadFrame(op, payload));
    EXPECT_EQ(payload, "hi");
  }
}

// The writer frames every pending frame itself, in one gathered write: each header length
// (2, 4 and 10 bytes, around every boundary) must come out exactly, in order.
TEST_F(TransportServerTest, OneBatchOfEveryHeaderSizeArrivesExactly) {
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  TKvmWsFrames frames;
  const size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 65537, 300000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    TKvmBytes bytes(sizes[i], static_cast<char>('a' + i));
    if (!bytes.empty()) bytes.back() = '!';  // the last byte is where a short frame shows
    frames.push_back(i % 2 ? TKvmWsFrame::Binary(MakePacket(bytes)) : TKvmWsFrame::Text(bytes));
  }
  ASSERT_EQ(QueueWhenFree(frames, id), SendQueued);
  // The writer is busy with the first batch now, and may hold the queue lock.
  ASSERT_EQ(QueueWhenFree({TKvmWsFrame::Text("end")}, id), SendQueued);
  frames.push_back(TKvmWsFrame::Text("end"));
  for (const TKvmWsFrame& expected : frames) {
    uint8_t op = 0;
    std::string payload;
    ASSERT_TRUE(client.ReadFrame(op, payload)) << expected.Payload->size();
    EXPECT_EQ(op, expected.Opcode) << expected.Payload->size();
    EXPECT_TRUE(payload == *expected.Payload) << expected.Payload->size();
  }
}

// Queues `total` numbered 64 KiB frames, 16 a call, retrying while the queue is full.
std::thread Producer(TKvmWebSocketServer& server, uint64_t id, int total) {
  return std::thread([&server, id, total] {
    for (int next = 0; next < total;) {
      TKvmWsFrames frames;
      for (int i = next; i < next + 16 && i < total; ++i)
        frames.push_back(TKvmWsFrame::Binary(MakePacket(TKvmBytes(65536, static_cast<char>(i)))));
      TKvmSendStatus st = SendBusy;
      ASSERT_TRUE(KvmWaitUntil([&] {
        st = server.QueueConnectionFrames(frames, id);
        return st != SendOverLimit && st != SendBusy;
      })) << "no room in the queue for frame " << next;
      ASSERT_EQ(st, SendQueued);
      next += static_cast<int>(frames.size());
    }
  });
}

// Pongs are written by Beast while the writer streams batches: they must land between two
// frames, never inside one, and every ping gets its own pong.
TEST_F(TransportServerTest, PongsGoBetweenFramesWhileBatchesStream) {
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  constexpr int kFrames = 256;
  std::thread producer = Producer(*server, id, kFrames);
  int frames = 0, pings = 0;
  std::vector<std::string> pongs;
  uint8_t op = 0;
  std::string payload;
  while (frames < kFrames || pongs.size() < static_cast<size_t>(pings)) {
    if (frames % 8 == 0 && pings <= frames / 8) client.SendFrame(9, "p" + std::to_string(pings++));
    ASSERT_TRUE(client.ReadFrame(op, payload)) << frames << " frames";
    if (op == 10) {
      pongs.push_back(payload);
      continue;
    }
    ASSERT_EQ(op, 2);
    ASSERT_EQ(payload, TKvmBytes(65536, static_cast<char>(frames))) << frames;
    ++frames;
  }
  producer.join();
  ASSERT_EQ(pongs.size(), static_cast<size_t>(pings));
  for (int i = 0; i < pings; ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i));
}

// A close frame arriving while a write is stuck in flight: the batch in flight finishes,
// the close answer follows it, and nothing follows the close on the wire.
TEST_F(TransportServerTest, CloseDuringAStuckWriteIsAnsweredAfterTheFramesInFlight) {
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  const TKvmSendStatus st = FillStalledConnection(id);
  ASSERT_EQ(st, SendOverLimit);  // the socket is full and the queue too
  client.SendFrame(8, std::string("\x03\xe8", 2));
  ASSERT_TRUE(rec.WaitFor("closeframe " + std::to_string(id)));
  uint8_t op = 0;
  std::string payload;
  int frames = 0;
  while (client.ReadFrame(op, payload) && op == 2) {
    ASSERT_EQ(payload, TKvmBytes(64 * 1024, 'v'));
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_EQ(op, 8);
  EXPECT_EQ(payload, std::string("\x03\xe8", 2));
  EXPECT_FALSE(client.ReadFrame(op, payload)) << "a frame after the close, opcode " << +op;
  EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Orderly);
  client.ShutdownWrite();
  ASSERT_TRUE(rec.WaitFor("disconnect " + std::to_string(id)));
  server->Stop();
  EXPECT_EQ(rec.Count("disconnect " + std::to_string(id)), 1);
}

// A frame read in the same segment as the one whose handling aborts the connection must not
// reach the server: from the abort on the connection is condemned, and takes no frame either.
TEST_F(TransportServerTest, NoFrameReachesTheServerAfterItsConnectionIsAborted) {
  std::atomic<int> goneAtOnce{0};
  rec.react = [&](uint64_t id, const TKvmBytes& payload) {
    if (payload != "abort") return;
    server->AbortConnection(id);
    if (server->QueueConnectionFrames({TKvmWsFrame::Text("late")}, id) == SendGone) ++goneAtOnce;
  };
  Start();
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    TKvmWsTestClient client(server->Port());
    const std::string sid = std::to_string(Open(client));
    client.Send(TKvmWsTestClient::Frame(1, "abort") + TKvmWsTestClient::Frame(1, "after") +
                TKvmWsTestClient::Frame(2, "more"));
    ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
    EXPECT_EQ(rec.Count("frame " + sid + " 1 abort"), 1);
    EXPECT_EQ(rec.Count("frame " + sid + " 1 after"), 0) << "round " << i;
    EXPECT_EQ(rec.Count("frame " + sid + " 2 more"), 0) << "round " << i;
    ExpectAbortedEnd(client.ReadToEnd(), i);  // an abort is a reset
  }
  EXPECT_EQ(goneAtOnce.load(), kRounds);
}

// Closing after the queue, asked from the connection's own callback as a quota does: every
// frame queued before goes out, then a close frame (1008), and nothing of the connection is
// taken any more, neither a frame to send nor one it sent. 4 MiB are queued while the
// client reads nothing: more than the socket buffers hold, so an abort could not pass.
TEST_F(TransportServerTest, CloseAfterQueuedSendsWhatWasQueuedThenCloses) {
  std::atomic<int> goneAtOnce{0};
  rec.react = [&](uint64_t id, const TKvmBytes& payload) {
    if (payload != "over") return;
    ASSERT_EQ(QueueWhenFree(Binaries(KvmMaxQueuedFrames, KvmMaxQueuedBytes / KvmMaxQueuedFrames),
                            id),
              SendQueued);
    server->CloseAfterQueued(id);
    if (server->QueueConnectionFrames({TKvmWsFrame::Text("late")}, id) == SendGone) ++goneAtOnce;
  };
  Start();
  TKvmWsTestClient client(server->Port());
  const std::string sid = std::to_string(Open(client));
  client.Send(TKvmWsTestClient::Frame(2, "over") + TKvmWsTestClient::Frame(2, "after"));
  ASSERT_TRUE(rec.WaitFor("frame " + sid + " 2 over"));
  uint8_t op = 0;
  std::string payload;
  for (uint32_t i = 0; i < KvmMaxQueuedFrames; ++i) {
    ASSERT_TRUE(client.ReadFrame(op, payload)) << "frame " << i;
    ASSERT_EQ(op, 2) << "frame " << i;
    ASSERT_EQ(payload.size(), KvmMaxQueuedBytes / KvmMaxQueuedFrames);
  }
  ASSERT_TRUE(client.ReadFrame(op, payload));
  EXPECT_EQ(op, 8);
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xf0", 2));
  client.SendFrame(8, payload.substr(0, 2));  // the closing handshake
  EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Orderly);
  client.ShutdownWrite();
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  EXPECT_EQ(goneAtOnce.load(), 1);
  EXPECT_EQ(rec.Count("frame " + sid + " 2 after"), 0);
  EXPECT_EQ(rec.Count("closeframe " + sid), 0);
  server->Stop();
  EXPECT_EQ(rec.Count("disconnect " + sid), 1);
}

// A peer that stops reading: once the socket buffers and the queue are full, the write in
// flight moves nothing, and the connection ends after the write time-out.
TEST_F(TransportServerTest, AWriteThatMovesNothingForTheTimeOutEndsTheConnection) {
  settings.WriteTimeoutMs = 1000;
  Start();
  TKvmWsTestClient client(server->Port());
  const uint64_t id = Open(client);
  const std::string sid = std::to_string(id);
  TKvmSendStatus st = SendQueued;
  ASSERT_TRUE(KvmWaitUntil([&] {
    st = server->QueueConnectionFrames(Binaries(8, 64 * 1024), id);
    return st == SendOverLimit || st == SendGone;
  })) << "the queue never filled; last status " << st;
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  EXPECT_EQ(LoggedCount("[ws] Connection " + sid + ": no write progress for 1000 ms"), 1);
  ExpectAbortedEnd(client.ReadToEnd());
}

// Pings and pongs reach no quota of the server: the transport lets a burst through, then
// drops a peer that goes on faster than the rate.
TEST_F(TransportServerTest, PingsBeyondTheirRateEndTheConnection) {
  settings.PingBurst = 16;
  settings.PingsPerSecond = 1;
  Start();
  TKvmWsTestClient client(server->Port());
  const std::string sid = std::to_string(Open(client));
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += TKvmWsTestClient::Frame(9, "p" + std::to_string(i));
  client.Send(burst);
  uint8_t op = 0;
  std::string payload;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(client.ReadFrame(op, payload)) << i;
    EXPECT_EQ(op, 10);
    EXPECT_EQ(payload, "p" + std::to_string(i));
  }
  client.SendFrame(1, "still here");
  ASSERT_TRUE(rec.WaitFor("frame " + sid + " 1 still here"));
  EXPECT_EQ(rec.Count("disconnect " + sid), 0);

  client.TrySend(burst + burst);
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  EXPECT_EQ(LoggedCount("[ws] Connection " + sid + ": too many pings"), 1);
}

// A peer that sends pings and reads nothing: the pongs wait for a write that cannot go on.
// What waits is bounded; past the bound the connection ends, well before the write time-out.
TEST_F(TransportServerTest, PongsForAPeerThatReadsNothingAreBounded) {
  settings.PingBurst = 1u << 30;  // the rate plays no part here
  settings.PingsPerSecond = 1u << 30;
  Start();
  TKvmWsTestClient client(server->Port());
  const std::string sid = std::to_string(Open(client));
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += TKvmWsTestClient::Frame(9, std::string(125, 'p'));
  // Up to 64 MiB of pongs: far beyond what the socket buffers take.
  for (int i = 0; i < 2000 && client.TrySend(burst); ++i) {
  }
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  EXPECT_EQ(LoggedCount("[ws] Connection " + sid + ": over " +
                        std::to_string(KvmMaxControlBytes) + " bytes of control frames waiting"),
            1);
}

// Connections that never finish their upgrade request hold a descriptor each until the
// handshake time-out. Past the bound the oldest of them is dropped, and an honest upgrade
// goes through.
TEST_F(TransportServerTest, OneConnectionTooManyInHandshakeDropsTheOldest) {
  settings.MaxHandshakes = 3;
  Start();
  std::vector<std::unique_ptr<TKvmWsTestClient>> slow;
  for (size_t i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<TKvmWsTestClient>(server->Port()));
    slow.back()->Send("G");  // the first byte of a request that goes no further
    ASSERT_TRUE(KvmWaitUntil([&] { return server->HandshakeCount() == i + 1; }));
  }
  TKvmWsTestClient honest(server->Port());
  const uint64_t id = Open(honest);
  ASSERT_NE(id, 0u);
  ExpectAbortedEnd(slow[0]->ReadToEnd());
  EXPECT_TRUE(slow[1]->StillOpen());
  EXPECT_TRUE(slow[2]->StillOpen());
  EXPECT_TRUE(KvmWaitUntil([&] { return server->HandshakeCount() == 2; }));
  ASSERT_EQ(QueueWhenFree({TKvmWsFrame::Text("welcome")}, id), SendQueued);
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(honest.ReadFrame(op, payload));
  EXPECT_EQ(payload, "welcome");
  // Handshakes that end otherwise (the peer leaves, a refusal) leave the count as well.
  slow[1].reset();
  rec.upgradeStatus = 429;
  slow[2]->Send("ET /kvm HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(slow[2]->ReadToEnd(), TKvmStreamEnd::Orderly);
  EXPECT_TRUE(KvmWaitUntil([&] { return server->HandshakeCount() == 0; }));
}

// A peer flooding connections that send nothing, from one address, while a viewer from
// another address has not sent its request yet (a TLS viewer far away needs round trips
// first): the flood only ever displaces its own connections, and the viewer gets in.
TEST_F(TransportServerTest, AFloodFromOneAddressDoesNotDropAPendingViewerFromAnother) {
  settings.MaxHandshakes = 8;
  settings.MaxHandshakesPerAddress = 4;
  Start();
  TKvmWsTestClient viewer(server->Port(), 2);  // from 127.0.0.2
  ASSERT_TRUE(viewer.connected());
  ASSERT_TRUE(KvmWaitUntil([&] { return server->HandshakeCount() == 1; }));
  std::vector<std::unique_ptr<TKvmWsTestClient>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<TKvmWsTestClient>(server->Port()));
    flood.back()->Send("G");
  }
  // The flood's 36th connection goes once its 40th is in: the flood has gone round its own
  // bound nine times, and four times round the bound in all.
  ExpectAbortedEnd(flood[35]->ReadToEnd());
  EXPECT_TRUE(flood[36]->StillOpen());
  EXPECT_EQ(server->HandshakeCount(), 5u);
  EXPECT_NE(Open(viewer), 0u);
  EXPECT_EQ(LoggedCount("[ws] Too many connections in their handshake (5, at most 8, 4 from "
                        "one address): dropping the oldest from 127.0.0.1"),
            1);  // the others are counted, not shown
}

// Connections that fail before they become viewers are described by a few lines only,
// however many there are.
TEST_F(TransportServerTest, FailedUpgradeRequestsAreLoggedAFewAtATime) {
  Start();
  for (int i = 0; i < 30; ++i) {
    TKvmWsTestClient client(server->Port());
    client.Send(i % 2 ? "G(T / HTTP/1.1\r\n\r\n" : "GET / HTTP/1.1\r\nHost: a\r\n");
    if (i % 2 == 0) client.ShutdownWrite();
    client.ReadToEnd();  // the server has read the request and ended the connection
  }
  EXPECT_TRUE(KvmWaitUntil([&] { return server->ConnectionCount() == 0; }));
  EXPECT_EQ(LoggedCount(": upgrade request: bad method") +
                LoggedCount(": upgrade request: partial message"),
            10);
}

// With no descriptor left, each pending connection is refused at once (accepted with the
// descriptor kept in reserve, and closed) instead of waiting in the backlog while the
// listener retries; the failure is logged once, not once per retry. Then service resumes.
TEST_F(TransportServerTest, OutOfDescriptorsPendingConnectionsAreRefusedAndLoggedOnce) {
  Start();
  const std::vector<TKvmStreamEnd> ends = KvmConnectWithNoDescriptorsLeft(server->Port(), 3);
  if (ends.empty()) GTEST_SKIP() << "no per-process descriptor limit on this system";
  for (TKvmStreamEnd end : ends) EXPECT_NE(end, TKvmStreamEnd::Error);
  EXPECT_EQ(LoggedCount("[ws] Accept failed: Too many open files"), 1);

  TKvmWsTestClient honest(server->Port());
  EXPECT_NE(Open(honest), 0u);
}

// Invalid UTF-8 in a text message fails the connection in the WebSocket layer (1007); the
// server still hears of it, as of any invalid request, before the disconnect.
TEST_F(TransportServerTest, TextThatIsNotUtf8IsReportedThenTheConnectionFails) {
  Start();
  TKvmWsTestClient client(server->Port());
  const std::string sid = std::to_string(Open(client));
  client.SendFrame(1, "AUTH \xff\xfe jpeg");
  uint8_t op = 0;
  std::string payload;
  ASSERT_TRUE(client.ReadFrame(op, payload));
  EXPECT_EQ(op, 8);
  EXPECT_EQ(payload.substr(0, 2), "\x03\xef");  // 1007
  EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Orderly);
  client.ShutdownWrite();  // the closing handshake ends when the peer closes too
  ASSERT_TRUE(rec.WaitFor("disconnect " + sid));
  const auto events = rec.Snapshot();
  const auto invalid = std::find(events.begin(), events.end(), "invalidtext " + sid);
  ASSERT_NE(invalid, events.end());
  EXPECT_LT(invalid - events.begin(),
            std::find(events.begin(), events.end(), "disconnect " + sid) - events.begin());
  EXPECT_EQ(rec.Count("invalidtext " + sid), 1);
  for (const std::string& e : events) EXPECT_NE(e.rfind("frame " + sid + " ", 0), 0u) << e;
}

TEST(TransportServer, ListenErrorsAreRaisedAtOnce) {
  TKvmTransportSettings s;
  s.Port = 0;
  TKvmWebSocketServer first(s, {});
  s.Port = first.Port();
  try {
    TKvmWebSocketServer second(s, {});
    FAIL() << "a second listener on the same port";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot listen on 127.0.0.1:" + std::to_string(s.Port)),
              std::string::npos)
        << e.what();
  }
  s.Address = "localhost";
  EXPECT_THROW(TKvmWebSocketServer(s, {}), Exception);
  s.Address = "127.0.0.1";
  s.Port = 0;
  s.TlsCertFile = "/nonexistent/cert.p12";
  s.TlsPassword = "hunter2-secret";
  try {
    TKvmWebSocketServer tls(s, {});
    FAIL() << "TLS without a certificate";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/cert.p12"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

}  // namespace
