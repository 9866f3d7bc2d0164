#include "kvm_flow.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A hand-made encoder slot that keeps the published invariants: every tile slot has a
// packet, Groups point at owners, the tiles of one group share their owner's packet, and a
// tile's version advances exactly when its packet is replaced.
struct FakeSlot {
  TKvmJpegPackets packets;
  TKvmVersions versions;
  TKvmGroupMap groups;

  explicit FakeSlot(int count, size_t size = 100) {
    for (int i = 0; i < count; ++i) {
      packets.push_back(Packet(size));
      versions.push_back(1);
      groups.push_back(i);
    }
  }
  static TKvmPacket Packet(size_t size, char kind = 'T') {
    TKvmBytes bytes(size, '\x11');
    if (size > 0) bytes[0] = kind;
    return MakePacket(std::move(bytes));
  }
  static uint32_t Next(uint32_t v) { return v == 0xFFFFFFFFu ? 1 : v + 1; }
  // Re-encodes `tiles` as one region owned by the first of them.
  void Encode(std::vector<int> tiles, size_t size = 100, char kind = 'T') {
    TKvmPacket p = Packet(size, kind);
    for (int t : tiles) {
      packets[t] = p;
      groups[t] = tiles.front();
      versions[t] = Next(versions[t]);
    }
  }
  void Change(int tile, size_t size = 100) { Encode({tile}, size); }
};

struct Cursor {
  bool visible = true;
  uint16_t x = 100, y = 200;
  uint32_t shapeId = 0;
  int32_t shapeLen = 0;
};

constexpr int32_t kBigBudget = KvmFlowMaxBatchBytes;

bool Prepare(TKvmFlowState& st, const FakeSlot& slot, TKvmFlowBatch& batch, uint64_t now = 1000,
             int32_t budget = kBigBudget, Cursor c = {}) {
  return FlowPrepareBatch(st, slot.packets, slot.versions, slot.groups, c.visible, c.x, c.y,
                          c.shapeId, c.shapeLen, now, batch, budget);
}

// A client that holds everything the slot has and the cursor at its default place.
void Sync(TKvmFlowState& st, const FakeSlot& slot, Cursor c = {}) {
  TKvmFlowBatch b;
  while (Prepare(st, slot, b, 1000, kBigBudget, c)) ASSERT_TRUE(FlowAck(st, b.Seq, 1001));
  ASSERT_EQ(st.FlightCount, 0);
}

// Asserts that the state holds no outstanding batch and its summaries say so.
void ExpectNoFlights(const TKvmFlowState& st) {
  EXPECT_EQ(st.FlightCount, 0);
  EXPECT_FALSE(st.HasInFlight);
  EXPECT_EQ(st.OldestSeq, 0u);
  EXPECT_EQ(st.OldestSentAt, 0u);
  EXPECT_TRUE(st.OldestVersions.empty());
  EXPECT_FALSE(st.OldestCursorPos);
  for (const TKvmFlowFlight& f : st.Flights) {
    EXPECT_EQ(f.Seq, 0u);
    EXPECT_TRUE(f.Versions.empty());
  }
}

TEST(FlowReset, FirstBatchOfANewClientResetsWithSerialOne) {
  TKvmFlowState st;
  FlowInit(st);
  FakeSlot slot(4);
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b, 500));
  EXPECT_EQ(b.Seq, 1u);
  EXPECT_TRUE(b.Reset);
  EXPECT_TRUE(b.CursorPos);
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{0, 1, 2, 3}));
  ASSERT_EQ(b.Packets.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Packets[i].get(), slot.packets[i].get());  // shared
  EXPECT_EQ(b.Bytes, 4 * 100 + 5 + 5 + 6);
  EXPECT_EQ(st.Acked, TKvmVersions(4, 0));
  EXPECT_EQ(st.FlightCount, 1);
  EXPECT_TRUE(st.HasInFlight);
  EXPECT_EQ(st.OldestSeq, 1u);
  EXPECT_EQ(st.OldestSentAt, 500u);
  EXPECT_EQ(st.OldestVersions, TKvmVersions(4, 1));
  EXPECT_EQ(st.Flights[0].Bytes, b.Bytes);
}

TEST(FlowReset, ResetBatchGoesOutEvenWithoutAPacket) {
  TKvmFlowState st;
  FlowInit(st);
  FakeSlot slot(2);
  slot.Encode({0}, 12);        // too short to send
  slot.Encode({1}, 100, 'Q');  // not a tile message
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_TRUE(b.Reset);
  EXPECT_TRUE(b.CursorPos);
  EXPECT_TRUE(b.Slots.empty());
  EXPECT_EQ(b.Bytes, 5 + 5 + 6);  // 'S', 'C', 'B'
  EXPECT_EQ(st.Flights[0].Versions, TKvmVersions(2, 0));
}

TEST(FlowReset, RefusalsUseNoSerial) {
  FakeSlot slot(3);
  TKvmFlowState st;
  FlowInit(st);
  TKvmFlowBatch b;
  b.Slots = {7};
  FakeSlot empty(0);
  EXPECT_FALSE(Prepare(st, empty, b));
  EXPECT_TRUE(b.Slots.empty());  // the batch is cleared even on refusal

  FakeSlot shortVersions = slot;
  shortVersions.versions.pop_back();
  EXPECT_FALSE(Prepare(st, shortVersions, b));
  FakeSlot shortGroups = slot;
  shortGroups.groups.push_back(0);
  EXPECT_FALSE(Prepare(st, shortGroups, b));
  EXPECT_EQ(st.LastSeq, 0u);

  Sync(st, slot);
  const uint32_t last = st.LastSeq;
  EXPECT_FALSE(Prepare(st, slot, b));  // nothing to send
  EXPECT_EQ(st.LastSeq, last);
  ExpectNoFlights(st);
}

// One batch chosen from a synced client whose tiles `changed` got new packets of the given
// sizes, the scan starting at `start`.
struct ChoiceCase {
  const char* name;
  int count;
  std::map<int, size_t> changed;
  int32_t start;
  int32_t budget;
  std::vector<int32_t> slots;
  int32_t nextSlot;
};

TEST(FlowChoice, RoundRobinWithinCountAndBudget) {
  std::map<int, size_t> twentyFive;  // owners 0..4 and 8..27 of 30
  for (int i = 0; i < 5; ++i) twentyFive[i] = 100;
  for (int i = 8; i < 28; ++i) twentyFive[i] = 100;
  std::vector<int32_t> first20;
  for (int i = 8; i < 28; ++i) first20.push_back(i);

  const std::vector<ChoiceCase> cases = {
      {"starts at NextSlot and wraps", 6, {{1, 100}, {4, 100}}, 3, kBigBudget, {4, 1}, 2},
      {"at most 20 packets", 30, twentyFive, 8, kBigBudget, first20, 28},
      {"big first packet goes alone", 4, {{0, 5000}, {1, 50}}, 0, 1000, {0}, 1},
      {"no skipping to a later, smaller packet", 4, {{0, 600}, {1, 600}, {2, 50}}, 0, 1000,
       {0}, 1},
      {"exactly the budget fits", 4, {{0, 600}, {1, 400}, {2, 50}}, 0, 1000, {0, 1}, 2},
      {"budget below 1 is clamped to 1", 3, {{0, 13}, {1, 13}}, 0, -5, {0}, 1},
      {"budget above the clamp", 5, {{0, 1000000}, {1, 1000000}, {2, 1000000}, {3, 1000000}},
       0, INT32_MAX, {0, 1, 2}, 3},
      {"out-of-range NextSlot restarts at 0", 4, {{0, 100}, {3, 100}}, 9, kBigBudget, {0, 3}, 0},
      {"negative NextSlot restarts at 0", 4, {{2, 100}}, -1, kBigBudget, {2}, 3},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot slot(c.count);
    TKvmFlowState st;
    FlowInit(st);
    Sync(st, slot);
    for (const auto& [tile, size] : c.changed) slot.Change(tile, size);
    st.NextSlot = c.start;
    TKvmFlowBatch b;
    ASSERT_TRUE(Prepare(st, slot, b, 1000, c.budget));
    EXPECT_FALSE(b.Reset);
    EXPECT_EQ(b.Slots, c.slots);
    EXPECT_EQ(st.NextSlot, c.nextSlot);
    int64_t sum = 0;
    for (int32_t s : b.Slots) sum += static_cast<int64_t>(slot.packets[s]->size());
    EXPECT_EQ(b.Bytes, sum + 5);  // no cursor message: the client holds it
  }
}

TEST(FlowChoice, TwentyFiveOwnersGoOutAsTwentyThenFiveWrapping) {
  FakeSlot slot(30);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  for (int i = 0; i < 5; ++i) slot.Change(i);
  for (int i = 8; i < 28; ++i) slot.Change(i);
  st.NextSlot = 8;
  TKvmFlowBatch first, second, third;
  ASSERT_TRUE(Prepare(st, slot, first));
  ASSERT_TRUE(Prepare(st, slot, second));  // no acknowledgement needed: the window has room
  EXPECT_EQ(first.Slots.size(), 20u);
  EXPECT_EQ(first.Slots.back(), 27);
  EXPECT_EQ(second.Slots, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(st.NextSlot, 5);
  EXPECT_FALSE(Prepare(st, slot, third));  // everything is in flight
}

TEST(FlowChoice, PacketFilterPassesOverBadPacketsWithoutEndingTheScan) {
  FakeSlot slot(9);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  slot.Change(0, 12);                       // too short
  slot.Change(1, 13);                       // shortest taken
  slot.Encode({2}, 100, 'X');               // not 'T' or 'V'
  slot.Encode({3}, 100, 'V');               // H.264 packet
  slot.Change(4);
  slot.packets[4] = nullptr;                // no packet
  slot.Change(5, KvmFlowMaxPacket + 1);     // too long
  slot.Change(6, KvmFlowMaxPacket);         // longest taken
  slot.Change(7);
  slot.versions[7] = 0;                     // no version: never sent
  slot.Change(8);
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{1, 3, 6, 8}));
  // A bad packet is never sent, however often the scan comes back to it.
  ASSERT_TRUE(FlowAck(st, b.Seq, 2000));
  EXPECT_FALSE(Prepare(st, slot, b));
}

TEST(FlowChoice, OutOfRangeGroupsAreIgnored) {
  FakeSlot slot(4);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  slot.Change(1);
  slot.Change(2);
  slot.Change(3);
  slot.groups[1] = -1;
  slot.groups[2] = 4;
  slot.groups[3] = 1;  // points at a tile that is not an owner
  TKvmFlowBatch b;
  EXPECT_FALSE(Prepare(st, slot, b));
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{0}));
  EXPECT_EQ(st.Flights[0].Versions, (TKvmVersions{2, 0, 0, 0}));
}

TEST(FlowVersions, RegionSendsItsOwnerAndRecordsEveryTileItCovers) {
  FakeSlot slot(8);  // 4 x 2 tiles
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  slot.Encode({1, 2, 5, 6});  // a 2 x 2 region owned by tile 1
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{1}));
  EXPECT_EQ(st.Flights[0].Versions, (TKvmVersions{0, 2, 2, 0, 0, 2, 2, 0}));
  ASSERT_TRUE(FlowAck(st, b.Seq, 1200));
  EXPECT_EQ(st.Acked, (TKvmVersions{1, 2, 2, 1, 1, 2, 2, 1}));
  EXPECT_FALSE(Prepare(st, slot, b));
}

TEST(FlowVersions, InFlightVersionIsNotResentButANewerOneIs) {
  FakeSlot slot(4);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  slot.Change(2);  // version 2
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{2}));
  EXPECT_FALSE(Prepare(st, slot, b));  // version 2 is in flight and still current

  struct {
    int32_t tile;
    uint32_t version;
    bool inFlight;
  } probes[] = {{2, 2, true}, {2, 1, false}, {2, 0, false}, {1, 1, false},
                {-1, 2, false}, {4, 2, false}, {1000, 2, false}};
  for (const auto& p : probes) {
    EXPECT_EQ(FlowVersionInFlight(st, p.tile, p.version), p.inFlight)
        << "tile " << p.tile << " version " << p.version;
  }

  slot.Change(2);  // version 3 while version 2 is in flight
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{2}));
  EXPECT_EQ(st.FlightCount, 2);
  // Acknowledging both confirms the newest version.
  ASSERT_TRUE(FlowAck(st, b.Seq, 1500));
  EXPECT_EQ(st.Acked[2], 3u);
}

TEST(FlowWindow, ThreeFlightsFillTheWindow) {
  FakeSlot slot(4);
  TKvmFlowState st;
  FlowInit(st);
  TKvmFlowBatch b;
  for (int i = 0; i < 3; ++i) {
    slot.Change(i);
    ASSERT_TRUE(Prepare(st, slot, b, 100 + i)) << i;
    EXPECT_EQ(b.Seq, static_cast<uint32_t>(i + 1));
  }
  EXPECT_FALSE(FlowCanQueue(st));
  slot.Change(3);
  EXPECT_FALSE(Prepare(st, slot, b));
  EXPECT_EQ(st.LastSeq, 3u);
  EXPECT_EQ(st.OldestSeq, 1u);
  EXPECT_EQ(st.OldestSentAt, 100u);
  ASSERT_TRUE(FlowAck(st, 1, 300));
  EXPECT_TRUE(FlowCanQueue(st));
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Seq, 4u);
}

TEST(FlowAcks, CumulativeAckRetiresOlderFlightsAndRefusesLateOnes) {
  FakeSlot slot(3);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);  // serial 1
  TKvmFlowBatch b2, b3, b4;
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b2, 2000));
  slot.Change(1, 300);
  ASSERT_TRUE(Prepare(st, slot, b3, 2100, kBigBudget, {true, 7, 8}));  // cursor moved
  slot.Change(2);
  ASSERT_TRUE(Prepare(st, slot, b4, 2200));
  ASSERT_EQ(b3.Seq, 3u);
  EXPECT_TRUE(b3.CursorPos);

  ASSERT_TRUE(FlowAck(st, 3, 2150));
  EXPECT_EQ(st.LastAckRttMs, 50);
  EXPECT_EQ(st.LastAckBytes, 300 + 5 + 6);
  EXPECT_EQ(st.Acked, (TKvmVersions{2, 2, 1}));  // flights 2 and 3, not 4
  EXPECT_TRUE(st.CursorKnown);
  EXPECT_EQ(st.CursorX, 7);
  EXPECT_EQ(st.CursorY, 8);
  EXPECT_EQ(st.FlightCount, 1);
  EXPECT_EQ(st.Flights[0].Seq, 4u);
  EXPECT_EQ(st.OldestSeq, 4u);
  EXPECT_EQ(st.OldestSentAt, 2200u);
  EXPECT_EQ(st.OldestVersions, (TKvmVersions{0, 0, 2}));
  EXPECT_EQ(st.Flights[1].Seq, 0u);
  EXPECT_TRUE(st.Flights[1].Versions.empty());

  const TKvmVersions acked = st.Acked;
  for (uint32_t late : {0u, 1u, 2u, 3u, 5u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(FlowAck(st, late, 2300)) << late;
  }
  EXPECT_EQ(st.Acked, acked);
  EXPECT_EQ(st.FlightCount, 1);
  EXPECT_EQ(st.LastAckRttMs, 50);

  ASSERT_TRUE(FlowAck(st, 4, 2260));
  EXPECT_EQ(st.Acked, (TKvmVersions{2, 2, 2}));
  ExpectNoFlights(st);
}

TEST(FlowAcks, RoundTripTimeIsZeroWhenTheTickIsUnusable) {
  struct {
    uint64_t sentAt, now;
    int64_t rtt;
  } cases[] = {{1000, 1000, 0}, {1000, 1250, 250}, {1000, 999, 0}, {1000, 0, 0}};
  for (const auto& c : cases) {
    FakeSlot slot(1);
    TKvmFlowState st;
    FlowInit(st);
    TKvmFlowBatch b;
    ASSERT_TRUE(Prepare(st, slot, b, c.sentAt));
    ASSERT_TRUE(FlowAck(st, b.Seq, c.now));
    EXPECT_EQ(st.LastAckRttMs, c.rtt) << c.sentAt << " -> " << c.now;
  }
}

TEST(FlowNacks, NackDropsEveryFlightAndResendsEverything) {
  FakeSlot slot(3);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);  // serial 1 acknowledged
  TKvmFlowBatch b;
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b));  // 2
  slot.Change(1);
  ASSERT_TRUE(Prepare(st, slot, b));  // 3

  for (uint32_t stale : {0u, 1u, 4u}) EXPECT_FALSE(FlowNack(st, stale)) << stale;
  EXPECT_EQ(st.FlightCount, 2);
  EXPECT_FALSE(st.NeedReset);

  ASSERT_TRUE(FlowNack(st, 2));  // any outstanding serial will do
  ExpectNoFlights(st);
  EXPECT_TRUE(st.NeedReset);
  EXPECT_TRUE(st.Acked.empty());
  EXPECT_FALSE(st.CursorKnown);
  EXPECT_FALSE(FlowAck(st, 3, 2000));  // the dropped batch can no longer be acknowledged

  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_TRUE(b.Reset);
  EXPECT_EQ(b.Seq, 4u);  // serials are never reused
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(b.CursorPos);
}

TEST(FlowRollbacks, OnlyTheNewestFlightIsUndoneAndItsSerialIsNotReused) {
  FakeSlot slot(4);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);  // serial 1
  TKvmFlowBatch b2, b3, b;
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b2, 1000, 100));
  slot.Change(1);
  ASSERT_TRUE(Prepare(st, slot, b3, 1000, 100));
  EXPECT_EQ(st.NextSlot, 2);

  for (uint32_t wrong : {0u, 1u, 2u, 4u}) EXPECT_FALSE(FlowRollback(st, wrong, false)) << wrong;
  EXPECT_EQ(st.FlightCount, 2);

  ASSERT_TRUE(FlowRollback(st, 3, false));
  EXPECT_EQ(st.FlightCount, 1);
  EXPECT_EQ(st.OldestSeq, 2u);
  EXPECT_TRUE(st.Flights[1].Versions.empty());
  EXPECT_FALSE(st.NeedReset);
  EXPECT_EQ(st.NextSlot, 2);  // keeps its advance
  EXPECT_FALSE(FlowRollback(st, 3, false));

  ASSERT_TRUE(Prepare(st, slot, b, 1000, 100));  // tile 1 is pending again
  EXPECT_EQ(b.Seq, 4u);
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{1}));
}

TEST(FlowRollbacks, RollingBackAResetBatchResetsAgain) {
  FakeSlot slot(2);
  TKvmFlowState st;
  FlowInit(st);
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b));
  ASSERT_TRUE(b.Reset);
  ASSERT_TRUE(FlowRollback(st, b.Seq, true));
  ExpectNoFlights(st);
  EXPECT_TRUE(st.NeedReset);
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_TRUE(b.Reset);
  EXPECT_EQ(b.Seq, 2u);
}

TEST(FlowRefresh, RequestsCloserThanTwoSecondsAreIgnored) {
  struct {
    uint64_t last, now;
    bool accepted;
  } cases[] = {{0, 5, true},         {10000, 11999, false}, {10000, 12000, true},
               {10000, 10000, false}, {10000, 9000, true}};  // a tick behind: not "closer"
  for (const auto& c : cases) {
    TKvmFlowState st;
    FlowInit(st);
    st.LastResyncAt = c.last;
    st.NeedReset = false;
    EXPECT_EQ(FlowRequestRefresh(st, c.now), c.accepted) << c.last << " -> " << c.now;
    EXPECT_EQ(st.NeedReset, c.accepted);
    EXPECT_EQ(st.LastResyncAt, c.accepted ? c.now : c.last);
  }
}

TEST(FlowRefresh, ResetWaitsForOutstandingFlights) {
  FakeSlot slot(3);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  TKvmFlowBatch b;
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b));

  ASSERT_TRUE(FlowRequestRefresh(st, 50000));
  EXPECT_TRUE(st.NeedReset);
  EXPECT_EQ(st.Acked.size(), 3u);  // kept until the flights drain
  EXPECT_FALSE(FlowCanQueue(st));
  slot.Change(1);
  EXPECT_FALSE(Prepare(st, slot, b));
  ASSERT_TRUE(FlowAck(st, 2, 50100));
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_TRUE(b.Reset);
  EXPECT_EQ(b.Slots, (std::vector<int32_t>{0, 1, 2}));

  // With nothing in flight the reset happens at once.
  ASSERT_TRUE(FlowAck(st, b.Seq, 50200));
  ASSERT_TRUE(FlowRequestRefresh(st, 60000));
  EXPECT_TRUE(st.Acked.empty());
  EXPECT_FALSE(st.CursorKnown);
}

TEST(FlowKeyframe, LayoutChangeResetsOnceTheFlightsAreAcknowledged) {
  FakeSlot slot(4);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  TKvmFlowBatch b;
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b));  // serial 2

  FakeSlot bigger(6);  // a new layout: versions start again
  EXPECT_FALSE(Prepare(st, bigger, b));
  EXPECT_TRUE(st.NeedReset);
  ASSERT_TRUE(FlowAck(st, 2, 1100));
  ASSERT_TRUE(Prepare(st, bigger, b));
  EXPECT_TRUE(b.Reset);
  EXPECT_EQ(b.Seq, 3u);
  EXPECT_EQ(b.Slots.size(), 6u);
  EXPECT_EQ(st.Acked, TKvmVersions(6, 0));
}

TEST(FlowKeyframe, KeyframeRequestKeepsTheFlights) {
  FakeSlot slot(2);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  TKvmFlowBatch b;
  slot.Change(1);
  ASSERT_TRUE(Prepare(st, slot, b));
  const uint32_t out = b.Seq;
  FlowRequestKeyframe(st);
  EXPECT_EQ(st.FlightCount, 1);
  EXPECT_EQ(st.Acked.size(), 2u);
  slot.Change(0);
  EXPECT_FALSE(Prepare(st, slot, b));  // the reset waits for the flight
  ASSERT_TRUE(FlowAck(st, out, 1100));
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_TRUE(b.Reset);
}

TEST(FlowTimeout, OldestFlightIsOverdueStrictlyAfterTwentySeconds) {
  FakeSlot slot(1);
  TKvmFlowState st;
  FlowInit(st);
  EXPECT_FALSE(FlowAckTimedOut(st, 1000000));  // nothing in flight
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b, 1000));
  slot.Change(0);
  ASSERT_TRUE(Prepare(st, slot, b, 15000));  // a newer flight does not matter
  struct {
    uint64_t now;
    bool overdue;
  } cases[] = {{1000, false}, {21000, false}, {21001, true}, {999, false}, {500, false}};
  for (const auto& c : cases) EXPECT_EQ(FlowAckTimedOut(st, c.now), c.overdue) << c.now;
}

TEST(FlowSerials, SerialWrapsFromTheLargestValueToOne) {
  FakeSlot slot(2);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  st.LastSeq = 0xFFFFFFFEu;
  TKvmFlowBatch b;
  uint32_t seen[3];
  for (uint32_t& s : seen) {
    slot.Change(0);
    ASSERT_TRUE(Prepare(st, slot, b));
    s = b.Seq;
    ASSERT_TRUE(FlowAck(st, s, 1100));
  }
  EXPECT_EQ(seen[0], 0xFFFFFFFFu);
  EXPECT_EQ(seen[1], 1u);
  EXPECT_EQ(seen[2], 2u);
}

TEST(FlowLifecycle, InitForgetsEverything) {
  FakeSlot slot(3);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  TKvmFlowBatch b;
  slot.Change(1);
  ASSERT_TRUE(Prepare(st, slot, b));
  FlowRequestRefresh(st, 5000);
  FlowInit(st);
  ExpectNoFlights(st);
  EXPECT_TRUE(st.NeedReset);
  EXPECT_EQ(st.LastSeq, 0u);
  EXPECT_EQ(st.LastResyncAt, 0u);
  EXPECT_EQ(st.LastAckRttMs, 0);
  EXPECT_EQ(st.LastAckBytes, 0);
  EXPECT_TRUE(st.Acked.empty());
  EXPECT_TRUE(st.Flags.empty());
  EXPECT_FALSE(st.CursorKnown);
  EXPECT_FALSE(st.ShapeKnown);
  ASSERT_TRUE(Prepare(st, slot, b));
  EXPECT_EQ(b.Seq, 1u);
  EXPECT_TRUE(b.Reset);
}

// The cursor the client will hold: the confirmed one, overridden by every flight in order.
// Each step changes one tile so a batch goes out whatever the cursor decides.
struct CursorStep {
  const char* name;
  Cursor cursor;
  bool ack;  // acknowledge this batch right away
  bool pos, shape;
};

TEST(FlowCursor, CursorAndShapeAreSentOnlyWhenTheClientWillNotHoldThem) {
  const std::vector<CursorStep> steps = {
      {"reset carries position and shape", {true, 10, 10, 7, 100}, true, true, true},
      {"unchanged", {true, 10, 10, 7, 100}, true, false, false},
      {"moved", {true, 20, 20, 7, 100}, false, true, false},
      {"same as the flight still out", {true, 20, 20, 7, 100}, true, false, false},
      {"hidden", {false, 20, 20, 7, 100}, true, true, false},
      {"hidden and moved", {false, 50, 50, 7, 100}, true, false, false},
      {"shown again, shape known", {true, 50, 50, 7, 100}, true, true, false},
      {"new shape comes with a position", {true, 50, 50, 9, 100}, false, true, true},
      {"new shape still in flight", {true, 50, 50, 9, 100}, true, false, false},
      {"shape message of 13 bytes", {true, 50, 50, 11, 13}, true, false, false},
      {"shape of a hidden cursor", {false, 50, 50, 12, 100}, true, true, false},
      {"empty shape message", {true, 60, 60, 0, 0}, true, true, false},
      {"moved on x only, shape known", {true, 61, 60, 9, 100}, true, true, false},
  };
  FakeSlot slot(1);
  TKvmFlowState st;
  FlowInit(st);
  for (const CursorStep& s : steps) {
    SCOPED_TRACE(s.name);
    slot.Change(0);
    TKvmFlowBatch b;
    ASSERT_TRUE(Prepare(st, slot, b, 1000, kBigBudget, s.cursor));
    EXPECT_EQ(b.CursorPos, s.pos);
    EXPECT_EQ(b.CursorShape, s.shape);
    EXPECT_EQ(b.Visible, s.cursor.visible);
    EXPECT_EQ(b.X, s.pos ? s.cursor.x : 0);
    EXPECT_EQ(b.Y, s.pos ? s.cursor.y : 0);
    EXPECT_EQ(b.ShapeId, s.shape ? s.cursor.shapeId : 0u);
    const int32_t extra = (s.pos ? 6 : 0) + (s.shape ? s.cursor.shapeLen : 0) + (b.Reset ? 5 : 0);
    EXPECT_EQ(b.Bytes, 100 + 5 + extra);
    if (s.ack) {
      ASSERT_TRUE(FlowAck(st, b.Seq, 1100));
    }
  }
  EXPECT_TRUE(st.CursorKnown);
  EXPECT_TRUE(st.CursorVisible);
  EXPECT_EQ(st.CursorX, 61);
  EXPECT_TRUE(st.ShapeKnown);
  EXPECT_EQ(st.ShapeId, 9u);
}

TEST(FlowCursor, CursorAloneMakesABatchAndIsForgottenByANack) {
  FakeSlot slot(2);
  TKvmFlowState st;
  FlowInit(st);
  Sync(st, slot);
  TKvmFlowBatch b;
  ASSERT_TRUE(Prepare(st, slot, b, 1000, kBigBudget, {true, 1, 2}));
  EXPECT_TRUE(b.Slots.empty());
  EXPECT_TRUE(b.CursorPos);
  EXPECT_EQ(b.Bytes, 5 + 6);
  EXPECT_TRUE(st.OldestCursorPos);
  EXPECT_TRUE(st.OldestCursorVisible);
  EXPECT_EQ(st.OldestCursorX, 1);
  EXPECT_EQ(st.OldestCursorY, 2);
  ASSERT_TRUE(FlowNack(st, b.Seq));
  ASSERT_TRUE(Prepare(st, slot, b, 1000, kBigBudget, {true, 1, 2}));
  EXPECT_TRUE(b.Reset);
  EXPECT_TRUE(b.CursorPos);
}

}  // namespace
