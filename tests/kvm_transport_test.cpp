#include "kvm_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "kvm_test_system.h"
#include "kvm_ws_test_client.h"

namespace {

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
        for (;;) {
          const TKvmSendStatus st = list.QueueFrames(frames, 7);
          if (st == SendQueued) break;
          ASSERT_TRUE(st == SendBusy || st == SendOverLimit) << st;
          if (st == SendBusy) busy.fetch_add(1);
          std::this_thread::yield();
        }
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

// ---- the server on loopback, driven by a minimal raw client --------------------------------

// Records the callbacks and lets a test wait for them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "upgrade <id> <path>", "frame <id> <op> <payload>", ...
  int upgradeStatus = 200;

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return std::find(events.begin(), events.end(), e) != events.end();
    });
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
    ev.OnUpgrade = [this](uint64_t id, const std::string& path) {
      Add("upgrade " + std::to_string(id) + " " + path);
      return upgradeStatus;
    };
    ev.OnFrame = [this](uint64_t id, TKvmWsOpcode op, const TKvmBytes& payload) {
      Add("frame " + std::to_string(id) + " " + std::to_string(op) + " " + payload);
    };
    ev.OnCloseFrame = [this](uint64_t id) { Add("closeframe " + std::to_string(id)); };
    ev.OnDisconnect = [this](uint64_t id) { Add("disconnect " + std::to_string(id)); };
    return ev;
  }
};

class TransportServerTest : public ::testing::Test {
 protected:
  void Start() {
    TKvmTransportSettings s;
    s.Port = 0;
    server = std::make_unique<TKvmWebSocketServer>(s, rec.Events());
  }
  // Queues 512 KiB at a time to a connection whose peer reads nothing, until the socket
  // buffers and then the queue are full; the last status (SendOverLimit once full).
  TKvmSendStatus FillStalledConnection(uint64_t id) {
    const TKvmWsFrames chunk = Binaries(8, 64 * 1024);
    TKvmSendStatus st = SendQueued;
    for (int i = 0; i < 2000 && st != SendOverLimit; ++i) {
      st = server->QueueConnectionFrames(chunk, id);
      if (st != SendOverLimit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return st;
  }
  // Queues frames, retrying while the connection's writer holds the queue lock a moment.
  TKvmSendStatus QueueWhenFree(const TKvmWsFrames& frames, uint64_t id) {
    TKvmSendStatus st = SendBusy;
    while (st == SendBusy) st = server->QueueConnectionFrames(frames, id);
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

  Recorder rec;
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
  if (KvmRunsUnderWine()) {
    // Wine's close does not always honour the zero linger: the stream ends, either way.
    EXPECT_NE(client.ReadToEnd(), TKvmStreamEnd::Error);
  } else {
    EXPECT_EQ(client.ReadToEnd(), TKvmStreamEnd::Reset);
  }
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
      const TKvmSendStatus st = server.QueueConnectionFrames(frames, id);
      if (st == SendQueued) {
        next += static_cast<int>(frames.size());
        continue;
      }
      ASSERT_TRUE(st == SendOverLimit || st == SendBusy) << st;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
