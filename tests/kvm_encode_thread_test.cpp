#include "kvm_encode_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "kvm_protocol.h"
#include "kvm_server_harness.h"
#include "kvm_session.h"
#include "kvm_test_frames.h"
#include "kvm_test_messages.h"
#include "kvm_test_slot.h"
#include "kvm_wait.h"

namespace {

using Lines = std::vector<std::string>;

TKvmCursorShape Arrow() {
  TKvmCursorShape s;
  s.Hash = 0xABCD;
  s.Width = 2;
  s.Height = 2;
  s.Pixels.assign(16, '\x7f');
  return s;
}

// Queues slot 0 of `slot` with a visible cursor at (100, 200).
void Queue(TKvmServerHarness& h, const TKvmTestSlot& slot, const TKvmCursorShape& shape = {}) {
  h.server->QueueBatch(0, slot.Packets, slot.Versions, slot.Groups, 512, 256, true, 100, 200,
                       shape);
}

std::vector<std::string> Tags(TKvmServerHarness& h, int64_t id) {
  std::vector<std::string> out;
  for (const TKvmWsFrames& list : h.transport.Lists(id)) out.push_back(FrameTags(list));
  return out;
}

uint32_t StateEpoch(const TKvmWsFrames& list) { return ReadU32LE(*list.front().Payload, 3); }
uint32_t BatchSerial(const TKvmWsFrames& list) { return ReadU32LE(*list.back().Payload, 1); }

TEST(Batches, FirstBatchIsAResetInFrameOrder) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();  // AUTH replies and the first state message
  TKvmTestSlot slot(2, 100);
  Queue(h, slot, Arrow());
  const auto lists = h.transport.Lists(id);
  ASSERT_EQ(lists.size(), 1u);
  const TKvmWsFrames& b = lists[0];
  EXPECT_EQ(FrameTags(b), "DSTTHCB");
  EXPECT_EQ(*b[0].Payload, BuildStateMessage(1, 1, h.server->Epoch));
  EXPECT_EQ(*b[1].Payload, BuildSizeMessage(512, 256));
  EXPECT_EQ(b[2].Payload, slot.Packets[0]);  // the very packets, not copies
  EXPECT_EQ(b[3].Payload, slot.Packets[1]);
  EXPECT_EQ(*b[4].Payload, BuildCursorShapeMessage(Arrow()));
  EXPECT_EQ(*b[5].Payload, BuildCursorMessage(100, 200, 1));
  EXPECT_EQ(*b[6].Payload, BuildBatchEndMessage(1));
  for (const TKvmWsFrame& f : b) EXPECT_EQ(f.Opcode, focBinary);
  const auto c = h.server->Metrics.Counters();
  EXPECT_EQ(c.QueuedBatches, 1u);
  EXPECT_EQ(c.QueuedBytes, 5u + 200 + 29 + 6 + 5 + 7);
}

TEST(Batches, NoBatchWhileCaptureIsNotOkOrBeforeReady) {
  TKvmServerHarness h;
  const int64_t ready = h.ReadyClient(false);
  h.Admit(5);
  h.transport.ClearRecord();
  TKvmTestSlot slot(2, 100);
  Queue(h, slot);
  EXPECT_TRUE(h.transport.Calls().empty());
  h.CaptureWorks();
  h.transport.ClearRecord();
  Queue(h, slot);
  EXPECT_EQ(Tags(h, ready).size(), 1u);
  EXPECT_TRUE(h.transport.Lists(5).empty());
}

TEST(Batches, WindowOfThreeUnacknowledgedBatchesThenAckOpensIt) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  TKvmTestSlot slot(70, 100);
  Queue(h, slot);
  EXPECT_EQ(Tags(h, id), (std::vector<std::string>{"DS" + std::string(20, 'T') + "CB",
                                                   "D" + std::string(20, 'T') + "B",
                                                   "D" + std::string(20, 'T') + "B"}));
  Queue(h, slot);
  EXPECT_EQ(Tags(h, id).size(), 3u);  // the window is full
  h.Advance(30);
  h.Frame(id, SerialMsg('A', 1));
  EXPECT_EQ(h.Client(id).LastActivity, h.desk.clock.NowMs());
  EXPECT_EQ(h.server->Metrics.Counters().Acks, 1u);
  EXPECT_EQ(h.server->Metrics.Counters().AckTotalMs, 30u);
  Queue(h, slot);
  const auto tags = Tags(h, id);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[3], "D" + std::string(10, 'T') + "B");
  EXPECT_EQ(BatchSerial(h.transport.Lists(id)[3]), 4u);
  Queue(h, slot);  // nothing left to send
  EXPECT_EQ(Tags(h, id).size(), 4u);
}

TEST(Batches, StateMessageCarriesTheEpochOfTheDecision) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  const uint32_t first = h.server->Epoch;
  // While the first batch is being queued the epoch moves on (capture stays ok): the first
  // batch still reports the epoch it was decided under, the second the new one.
  int calls = 0;
  h.transport.OnQueue = [&](uint64_t) {
    if (calls++ == 0) {
      std::lock_guard<std::mutex> lock(h.server->Lock);
      h.server->Epoch = NextSerial(h.server->Epoch);
    }
  };
  TKvmTestSlot slot(30, 100);
  Queue(h, slot);
  const auto lists = h.transport.Lists(id);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(StateEpoch(lists[0]), first);
  EXPECT_EQ(StateEpoch(lists[1]), NextSerial(first));
}

TEST(Batches, UnqueuedBatchIsRolledBackAndItsTilesGoOutLater) {
  const std::vector<TKvmSendStatus> statuses = {SendBusy, SendOverLimit, SendGone, SendInvalid};
  for (TKvmSendStatus status : statuses) {
    SCOPED_TRACE(status);
    TKvmServerHarness h;
    h.CaptureWorks();
    const int64_t id = h.ReadyClient(false);
    h.TakeLines();
    h.transport.ClearRecord();
    h.transport.FailNext(id, status);
    TKvmTestSlot slot(2, 100);
    Queue(h, slot);
    EXPECT_EQ(h.Client(id).Flow.FlightCount, 0);
    EXPECT_EQ(h.server->Metrics.Counters().QueueRejects, 1u);
    const Lines expected =
        status == SendInvalid
            ? Lines{"[video] Invalid local batch before queueing for client " + std::to_string(id)}
            : Lines{};
    EXPECT_EQ(h.TakeLines(), expected);
    Queue(h, slot);  // the same tiles, a reset again, under a new serial
    const auto lists = h.transport.Lists(id);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(FrameTags(lists[0]), "DSTTCB");
    EXPECT_EQ(BatchSerial(lists[0]), 2u);
  }
}

TEST(Batches, ExceptionWhileQueueingRollsBackAndPropagates) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.OnQueue = [](uint64_t) { throw std::bad_alloc(); };
  TKvmTestSlot slot(2, 100);
  EXPECT_THROW(Queue(h, slot), std::bad_alloc);
  const TKvmClientState c = h.Client(id);
  EXPECT_EQ(c.Flow.FlightCount, 0);
  EXPECT_TRUE(c.Flow.NeedReset);
}

TEST(Batches, ThirdConsecutiveNackDropsTheClient) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  const std::string ids = std::to_string(id);
  TKvmTestSlot slot(2, 100);
  h.TakeLines();
  auto nackLast = [&] {
    slot.Change(0, 100);
    Queue(h, slot);
    h.Frame(id, SerialMsg('N', h.Client(id).Flow.LastSeq));
  };
  nackLast();
  nackLast();
  h.Frame(id, SerialMsg('N', 999));  // not outstanding: nothing
  slot.Change(0, 100);
  Queue(h, slot);
  h.Frame(id, SerialMsg('A', h.Client(id).Flow.LastSeq));  // the count starts again
  nackLast();
  nackLast();
  nackLast();
  EXPECT_EQ(h.TakeLines(),
            (Lines{"[video] NACK from client " + ids + " lot 1 rejets consecutifs=1 fermeture=FALSE",
                   "[video] NACK from client " + ids + " lot 2 rejets consecutifs=2 fermeture=FALSE",
                   "[video] NACK from client " + ids + " lot 4 rejets consecutifs=1 fermeture=FALSE",
                   "[video] NACK from client " + ids + " lot 5 rejets consecutifs=2 fermeture=FALSE",
                   "[video] NACK from client " + ids + " lot 6 rejets consecutifs=3 fermeture=TRUE"}));
  EXPECT_FALSE(h.HasClient(id));
  EXPECT_EQ(h.transport.Aborts(), std::vector<uint64_t>{static_cast<uint64_t>(id)});
  EXPECT_TRUE(h.transport.ClosedAfterQueued(id));
}

// A view-only viewer answering its batches NACK, NACK, ACK is never closed (the ACK starts
// the count again), and the rate of its NACKs is its own: their lines pass its limiter like
// its invalid messages' (the first 10 every 10 s, then the count of those left out), while
// the grants and releases of the controlling viewer beside it all appear. None is lost: the
// counts add up to the NACKs accepted, the last once its record goes.
TEST(Batches, NackNackAckAtAnyRateAddsABoundedNumberOfLines) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t owner = h.ReadyClient(true);
  const int64_t id = h.ReadyClient(false);
  const std::string ids = std::to_string(id);
  const std::string nack = "[video] NACK from client " + ids + " lot ";
  TKvmTestSlot slot(2, 100);
  h.TakeLines();
  const int seconds = 60;
  uint64_t nacks = 0;
  TKvmFloodLines lines(nack, id);
  for (int ms = 0; ms < seconds * 1000; ms += 10) {
    for (const char answer : {'N', 'N', 'A'}) {  // 200 NACKs a second
      slot.Change(0, 100);
      Queue(h, slot);
      h.Frame(id, SerialMsg(answer, h.Client(id).Flow.LastSeq));
      nacks += answer == 'N' ? 1 : 0;
    }
    if (ms % 1000 == 0) {
      h.Frame(owner, SerialMsg('A', h.Client(owner).Flow.LastSeq));
      h.Frame(owner, ms % 2000 == 0 ? "G" : "L");
    }
    h.Advance(10);
    if (ms % 50 == 0) h.server->ExpireClients();  // as the capture thread does
    lines.Count(h.TakeLines());
  }
  EXPECT_EQ(lines.Control, static_cast<uint64_t>(seconds));  // every grant and release
  EXPECT_EQ(lines.Other, 0u);
  const uint64_t periods = seconds * 1000 / KvmClientLinePeriodMs;
  EXPECT_EQ(lines.Shown, periods * KvmClientLineBurst);
  EXPECT_TRUE(h.HasClient(id));
  EXPECT_TRUE(h.transport.Aborts().empty());
  h.server->RemoveClient(id);
  h.server->ExpireClients();
  lines.Count(h.TakeLines());
  EXPECT_EQ(lines.Shown + lines.LeftOut, nacks);
}

// A level change is a line the viewer's acknowledgements cause: it shares the one limiter
// of that viewer with its NACKs (and its invalid messages).
TEST(Batches, LevelChangeLinesShareTheViewersLimiter) {
  TKvmServerOptions o = TKvmServerHarness::DefaultOptions();
  o.Adaptive = true;
  TKvmServerHarness h(o);
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  TKvmTestSlot slot(2, 100);  // batches too small to be timed: no level sample
  h.TakeLines();
  for (uint32_t i = 0; i < KvmClientLineBurst; ++i) {
    for (const char answer : {'N', 'A'}) {
      slot.Change(0, 100);
      Queue(h, slot);
      h.Frame(id, SerialMsg(answer, h.Client(id).Flow.LastSeq));
    }
  }
  EXPECT_EQ(h.TakeLines().size(), KvmClientLineBurst);
  for (int i = 0; i < 3; ++i) {  // three slow samples drop one level
    slot.Change(0, 5000);
    Queue(h, slot);
    h.Advance(1000);
    h.Frame(id, SerialMsg('A', h.Client(id).Flow.LastSeq));
  }
  EXPECT_EQ(h.Client(id).Profile.Level, 1);
  EXPECT_TRUE(h.TakeLines().empty());
  h.Advance(KvmClientLinePeriodMs);
  h.server->ExpireClients();
  EXPECT_EQ(h.TakeLines(),
            (Lines{"[ws] 1 more lines of client " + std::to_string(id) + " not shown"}));
}

TEST(Batches, RefreshResetsOncePerTwoSeconds) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  TKvmTestSlot slot(2, 100);
  Queue(h, slot);
  h.Frame(id, SerialMsg('A', 1));
  h.transport.ClearRecord();
  h.Frame(id, "R");
  Queue(h, slot);  // everything again, as a reset
  h.Frame(id, SerialMsg('A', 2));
  h.Advance(1999);
  h.Frame(id, "R");  // too soon: ignored
  Queue(h, slot);
  h.Advance(1);
  h.Frame(id, "R");
  Queue(h, slot);
  EXPECT_EQ(Tags(h, id), (std::vector<std::string>{"DSTTCB", "DSTTCB"}));
}

TEST(Batches, LevelChangeLogsAndMovesTheClientToTheOtherSlot) {
  TKvmServerOptions o = TKvmServerHarness::DefaultOptions();
  o.Adaptive = true;
  TKvmServerHarness h(o);
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  TKvmTestSlot slot(2, 5000);
  h.TakeLines();
  for (int i = 0; i < 3; ++i) {  // three slow samples drop one level
    slot.Change(0, 5000);
    Queue(h, slot);
    h.Advance(1000);
    h.Frame(id, SerialMsg('A', h.Client(id).Flow.LastSeq));
  }
  EXPECT_EQ(h.TakeLines(), (Lines{"[video] Client " + std::to_string(id) + " profil 1"}));
  EXPECT_EQ(h.Client(id).Profile.Level, 1);
  h.transport.ClearRecord();
  slot.Change(0, 5000);
  Queue(h, slot);  // slot 0 no longer serves it
  EXPECT_TRUE(h.transport.Lists(id).empty());
  h.server->QueueBatch(1, slot.Packets, slot.Versions, slot.Groups, 384, 192, false, 0, 0, {});
  ASSERT_EQ(Tags(h, id).size(), 1u);
  EXPECT_EQ(Tags(h, id)[0].substr(0, 2), "DS");
  EXPECT_EQ(*h.transport.Lists(id)[0][1].Payload, BuildSizeMessage(384, 192));
}

TEST(ActiveProfiles, LargestSizeAndRateOfReadyClients) {
  TKvmServerOptions o = TKvmServerHarness::DefaultOptions();
  o.Fps = 0;
  o.MaxWidth = 1920;
  o.MaxHeight = 1080;
  TKvmServerHarness h(o);
  const int64_t a = h.ReadyClient(false);
  const int64_t b = h.ReadyClient(false);
  h.Admit(5);  // not ready: counts for nothing
  std::array<bool, KvmEncoderSlots> active{};
  int32_t w, hh, fps;
  h.server->GetActiveProfiles(active, w, hh, fps);
  EXPECT_EQ(active, (std::array<bool, 6>{true, false, false, false, false, false}));
  EXPECT_EQ(fps, 0);  // unlimited
  {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Clients[h.server->FindClient(b)].Profile.Level = 1;
  }
  h.server->GetActiveProfiles(active, w, hh, fps);
  EXPECT_EQ(active, (std::array<bool, 6>{true, true, false, false, false, false}));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(hh, 1080);
  EXPECT_EQ(fps, 30);  // level 1 caps an unlimited rate for everyone
  (void)a;
}

// ---- The encode loop over a real slot encoder --------------------------------------------

TRgbFrame Frame(int32_t w, int32_t h, uint8_t shade) {
  TRgbFrame f;
  EXPECT_TRUE(AllocRgbFrame(f, w, h));
  std::memset(f.Pixels.MutableData(), shade, static_cast<size_t>(w) * h * 3);
  return f;
}

TEST(EncodeThread, HandOffSwapsBuffersAndKeepsOnlyTheNewestFrame) {
  TKvmServerHarness h;
  TEncodeThread enc(*h.server);
  TRgbFrame first = Frame(64, 64, 1);
  TRgbFrame keep = first;  // shares the first buffer
  enc.SubmitFrame(first, false, 10, 0, 0, {});
  TRgbFrame second = Frame(64, 64, 2);
  enc.SubmitFrame(second, true, 20, 5, 6, Arrow());
  EXPECT_TRUE(second.Pixels.SharesWith(keep.Pixels));  // the first buffer came back
  TRgbFrame got;
  uint64_t tick = 0;
  bool valid = false;
  uint16_t x = 0, y = 0;
  TKvmCursorShape shape;
  ASSERT_TRUE(enc.TakeFrame(got, tick, valid, x, y, shape));
  EXPECT_EQ(tick, 20u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(shape.Hash, 0xABCDu);
  EXPECT_EQ(got.Pixels.data()[0], 2);
  EXPECT_FALSE(enc.TakeFrame(got, tick, valid, x, y, shape));
}

TEST(EncodeThread, CycleEncodesActiveSlotsOnceAndPacesThem) {
  TKvmServerHarness h;  // --fps 3
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  TEncodeThread enc(*h.server);

  EXPECT_FALSE(enc.RunCycle());  // nothing pending, nothing ready
  EXPECT_FALSE(enc.SlotReady(0));

  const uint64_t t0 = h.desk.clock.NowMs();
  TRgbFrame f = Frame(512, 256, 10);
  enc.SubmitFrame(f, true, t0, 300, 400, Arrow());
  EXPECT_TRUE(enc.RunCycle());
  EXPECT_TRUE(enc.SlotReady(0));
  EXPECT_FALSE(enc.SlotReady(1));
  EXPECT_EQ(enc.SlotDue(0), t0 + 334);
  EXPECT_EQ(h.server->Metrics.Counters().PipelineCalls, 1u);
  ASSERT_EQ(Tags(h, id).size(), 1u);
  EXPECT_EQ(Tags(h, id)[0], "DSTHCB");  // the two tiles make one region

  // A frame captured before the slot is due is not encoded; a cycle without a frame still
  // queues, with the cursor position but without the shape.
  h.Frame(id, SerialMsg('A', 1));
  TRgbFrame g = Frame(512, 256, 200);
  enc.SubmitFrame(g, true, t0 + 333, 300, 400, Arrow());
  enc.RunCycle();
  EXPECT_EQ(h.server->Metrics.Counters().PipelineCalls, 1u);
  TRgbFrame later = Frame(512, 256, 200);
  enc.SubmitFrame(later, true, t0 + 334, 301, 400, Arrow());
  enc.RunCycle();
  EXPECT_EQ(h.server->Metrics.Counters().PipelineCalls, 2u);
  const auto tags = Tags(h, id);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1], "DTCB");  // the changed region and the moved cursor; the shape is known
}

// An unchanged screen comes as the image handed over before, with a newer tick and cursor:
// it replaces a frame still pending without a pixel copy, and the taker gets that very image.
TEST(EncodeThread, TheSameImageHandedOverAgainMovesNoPixels) {
  TKvmServerHarness h;
  TEncodeThread enc(*h.server);
  TKvmImageKeeper capture;
  TRgbFrame first = Delivered(capture, Frame(64, 64, 1));
  TRgbFrame again = first;  // what the capture delivers when nothing changed
  const uint8_t* image = first.Pixels.data();
  enc.SubmitFrame(first, false, 10, 0, 0, {});
  enc.SubmitFrame(again, true, 20, 5, 6, Arrow());
  TRgbFrame got;
  uint64_t tick = 0;
  bool valid = false;
  uint16_t x = 0, y = 0;
  TKvmCursorShape shape;
  ASSERT_TRUE(enc.TakeFrame(got, tick, valid, x, y, shape));
  EXPECT_EQ(got.Pixels.data(), image);
  EXPECT_EQ(tick, 20u);
  EXPECT_EQ(x, 5);
  EXPECT_TRUE(valid);
  EXPECT_FALSE(enc.TakeFrame(got, tick, valid, x, y, shape));
}

// A slot that already holds the image is not encoded again for an unchanged screen (its
// encoder finds at once that it has that very image), but its pacing moves on and the cursor
// still goes out; a slot that needs the image (a client moved to it) is encoded from it.
TEST(EncodeThread, UnchangedScreenIsNotEncodedAgain) {
  TKvmServerHarness h;  // --fps 3
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  TEncodeThread enc(*h.server);
  const uint64_t t0 = h.desk.clock.NowMs();
  TKvmImageKeeper capture;
  TRgbFrame f = Delivered(capture, Frame(512, 256, 10));
  const TRgbFrame image = f;
  enc.SubmitFrame(f, true, t0, 300, 400, Arrow());
  ASSERT_TRUE(enc.RunCycle());
  ASSERT_TRUE(enc.SlotReady(0));
  const TKvmVersions versions = enc.SlotEncoder(0)->Versions();
  h.Frame(id, SerialMsg('A', 1));

  TRgbFrame same = image;
  enc.SubmitFrame(same, true, t0 + 334, 310, 400, Arrow());
  EXPECT_TRUE(enc.RunCycle());
  EXPECT_TRUE(enc.SlotEncoder(0)->LastRegions().empty());
  EXPECT_EQ(enc.SlotDue(0), t0 + 668);  // paced as if encoded
  EXPECT_EQ(enc.SlotEncoder(0)->Versions(), versions);
  const auto tags = Tags(h, id);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1], "DCB");  // only the moved cursor

  {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Clients[h.server->FindClient(id)].Profile.Level = 1;
  }
  same = image;
  enc.SubmitFrame(same, true, t0 + 400, 310, 400, Arrow());
  enc.RunCycle();
  EXPECT_TRUE(enc.SlotReady(1));
  EXPECT_EQ(enc.SlotEncoder(1)->EncWidth(), 512);
}

TEST(EncodeThread, QueuedBatchesRecordTheAgeOfTheFrameTheyCarry) {
  TKvmServerHarness h;  // --fps 3
  h.CaptureWorks();
  const int64_t first = h.ReadyClient(false);
  h.transport.ClearRecord();
  TEncodeThread enc(*h.server);
  const uint64_t t0 = h.desk.clock.NowMs();
  TRgbFrame f = Frame(512, 256, 10);
  enc.SubmitFrame(f, false, t0, 0, 0, {});
  h.Advance(5);
  enc.RunCycle();  // encoded and queued 5 ms after its capture
  ASSERT_EQ(Tags(h, first).size(), 1u);

  // A viewer arriving later gets the same encoding: its age counts, not the newer frame's,
  // which is not due yet at 3 frames/s.
  const int64_t second = h.ReadyClient(false);
  h.transport.ClearRecord();
  h.Advance(20);
  TRgbFrame g = Frame(512, 256, 200);
  enc.SubmitFrame(g, false, t0 + 25, 0, 0, {});
  enc.RunCycle();
  ASSERT_EQ(Tags(h, second).size(), 1u);
  TKvmLatencySnapshot s = h.server->QueueLatency.Snapshot();
  EXPECT_EQ(s.Total(), 2u);
  EXPECT_EQ(s.Counts[5], 1u);
  EXPECT_EQ(s.Counts[25], 1u);

  // Without a capture tick a queued batch records nothing.
  const int64_t third = h.ReadyClient(false);
  h.transport.ClearRecord();
  TKvmTestSlot slot(2, 100);
  Queue(h, slot);
  EXPECT_EQ(Tags(h, third).size(), 1u);
  EXPECT_EQ(h.server->QueueLatency.Snapshot().Total(), 2u);
}

TEST(EncodeThread, ExceptionInACycleReportsCaptureLost) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  TEncodeThread enc(*h.server);
  TRgbFrame f = Frame(512, 256, 10);
  enc.SubmitFrame(f, false, h.desk.clock.NowMs(), 0, 0, {});
  const uint32_t epoch = h.server->Epoch;
  bool thrown = false;
  h.transport.OnQueue = [&](uint64_t) {
    if (!thrown) {
      thrown = true;
      throw Exception("queue exploded");
    }
  };
  h.TakeLines();
  enc.RunCycle();
  h.transport.OnQueue = nullptr;
  EXPECT_EQ(h.TakeLines(), (Lines{"[encode] Exception: queue exploded"}));
  EXPECT_FALSE(h.server->CaptureOk);
  EXPECT_EQ(h.server->Epoch, NextSerial(epoch));
  EXPECT_EQ(h.Client(id).Flow.FlightCount, 0);
}

// A harness at an unlimited frame rate: every frame submitted is due at once.
TKvmServerOptions Unpaced() {
  TKvmServerOptions o = TKvmServerHarness::DefaultOptions();
  o.Fps = 0;
  return o;
}

TEST(EncodeThread, ANewSizeSendsEveryClientOfTheSlotAResetWithTheNewSize) {
  TKvmServerHarness h(Unpaced());
  h.CaptureWorks();
  const int64_t a = h.ReadyClient(false);
  const int64_t b = h.ReadyClient(false);
  TEncodeThread enc(*h.server);
  TRgbFrame f = Frame(512, 256, 10);
  enc.SubmitFrame(f, false, h.desk.clock.NowMs(), 0, 0, {});
  ASSERT_TRUE(enc.RunCycle());
  for (const int64_t id : {a, b}) h.Frame(id, SerialMsg('A', 1));
  h.transport.ClearRecord();

  // The same two tiles, so the same slots and versions: only the encoder knows that the
  // image under them is new.
  TRgbFrame g = Frame(480, 256, 10);
  enc.SubmitFrame(g, false, h.desk.clock.NowMs(), 0, 0, {});
  ASSERT_TRUE(enc.RunCycle());
  for (const int64_t id : {a, b}) {
    SCOPED_TRACE(id);
    const std::vector<TKvmWsFrames> lists = h.transport.Lists(id);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(FrameTags(lists[0]), "DSTCB");  // the whole image again, after the new size
    EXPECT_EQ(*lists[0][1].Payload, BuildSizeMessage(480, 256));
  }
}

TEST(EncodeThread, ACycleWithoutAFrameSendsWhatWaitedForAnAcknowledgement) {
  TKvmServerHarness h(Unpaced());
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  TEncodeThread enc(*h.server);
  // Four frames, each changing every tile: the fourth finds the window of three full.
  for (uint8_t shade = 10; shade < 50; shade += 10) {
    TRgbFrame f = Frame(512, 256, shade);
    enc.SubmitFrame(f, false, h.desk.clock.NowMs(), 0, 0, {});
    ASSERT_TRUE(enc.RunCycle());
  }
  ASSERT_EQ(Tags(h, id).size(), 3u);
  EXPECT_FALSE(enc.RunCycle());
  EXPECT_EQ(Tags(h, id).size(), 3u);

  h.Frame(id, SerialMsg('A', 1));
  EXPECT_FALSE(enc.RunCycle());  // no new frame: the fourth one's tiles go out now
  const std::vector<std::string> tags = Tags(h, id);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[3], "DTB");
  EXPECT_EQ(BatchSerial(h.transport.Lists(id)[3]), 4u);
}

TEST(EncodeThread, ACycleWithoutAFrameSendsNoCursorShape) {
  TKvmServerHarness h(Unpaced());
  h.CaptureWorks();
  const int64_t first = h.ReadyClient(false);
  h.transport.ClearRecord();
  TEncodeThread enc(*h.server);
  TRgbFrame f = Frame(512, 256, 10);
  enc.SubmitFrame(f, true, h.desk.clock.NowMs(), 30, 40, Arrow());
  ASSERT_TRUE(enc.RunCycle());
  ASSERT_EQ(Tags(h, first).size(), 1u);
  EXPECT_EQ(Tags(h, first)[0], "DSTHCB");

  // A viewer that arrives between frames gets the image and the pointer's position; the
  // shape waits for the next frame that brings one.
  const int64_t second = h.ReadyClient(false);
  h.transport.ClearRecord();
  EXPECT_FALSE(enc.RunCycle());
  ASSERT_EQ(Tags(h, second).size(), 1u);
  EXPECT_EQ(Tags(h, second)[0], "DSTCB");
}

TEST(EncodeThread, AStateMessageStaysPendingUntilItsOwnStateIsQueued) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  ASSERT_TRUE(h.Client(id).StatePending);
  h.transport.ClearRecord();
  const std::string current = BuildStateMessage(1, SessionActive, h.server->Epoch);

  // A busy queue: nothing queued, still pending; the next broadcast delivers it.
  h.transport.FailNext(id, SendBusy);
  h.server->BroadcastState();
  EXPECT_TRUE(h.transport.Payloads(id).empty());
  EXPECT_TRUE(h.Client(id).StatePending);
  h.server->BroadcastState();
  EXPECT_EQ(h.transport.Payloads(id), std::vector<std::string>{current});
  EXPECT_FALSE(h.Client(id).StatePending);

  // The state moves on while a message is being queued: the queued one is stale, so the
  // client stays pending and the next broadcast brings the newer state.
  {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Clients[h.server->FindClient(id)].StatePending = true;
  }
  h.transport.ClearRecord();
  bool moved = false;
  h.transport.OnQueue = [&](uint64_t) {
    if (moved) return;
    moved = true;
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Epoch = NextSerial(h.server->Epoch);
  };
  h.server->BroadcastState();
  h.transport.OnQueue = nullptr;
  EXPECT_TRUE(h.Client(id).StatePending);
  h.server->BroadcastState();
  EXPECT_FALSE(h.Client(id).StatePending);
  EXPECT_EQ(h.transport.Payloads(id),
            (std::vector<std::string>{current,
                                      BuildStateMessage(1, SessionActive, h.server->Epoch)}));
}

// ---- The thread itself -----------------------------------------------------------------

TEST(EncodeThread, RunningThreadTurnsAcknowledgementsIntoBatches) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(false);
  h.transport.ClearRecord();
  h.server->EncodeThread = std::make_unique<TEncodeThread>(*h.server);
  ASSERT_TRUE(h.server->EncodeThread->Start());
  // 4096 x 512: 32 tiles in 8 regions, one batch per frame.
  TRgbFrame f = Frame(4096, 512, 10);
  h.server->EncodeThread->SubmitFrame(f, false, h.desk.clock.NowMs(), 0, 0, {});
  ASSERT_TRUE(KvmWaitUntil([&] { return h.transport.Lists(id).size() == 1; }));
  h.Frame(id, SerialMsg('A', 1));
  TRgbFrame g = Frame(4096, 512, 99);
  h.server->EncodeThread->SubmitFrame(g, false, h.desk.clock.NowMs() + 1000, 0, 0, {});
  ASSERT_TRUE(KvmWaitUntil([&] { return h.transport.Lists(id).size() == 2; }));
  EXPECT_EQ(FrameTags(h.transport.Lists(id)[1]), "D" + std::string(8, 'T') + "B");
  h.server.reset();  // stops and joins the thread
}

}  // namespace
