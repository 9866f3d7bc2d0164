#include "kvm_handshake_table.h"

#include <gtest/gtest.h>

namespace {

using Drops = std::vector<uint64_t>;

Drops Ids(const std::vector<TKvmHandshakeTable::TDrop>& drops) {
  Drops ids;
  for (const auto& d : drops) ids.push_back(d.Id);
  return ids;
}

// A flood from one address while a slow viewer from another is in its handshake: the
// flood only ever displaces its own connections, however long it lasts.
TEST(HandshakeTable, AFloodFromOneAddressNeverDropsAnotherAddresssConnection) {
  TKvmHandshakeTable t;
  t.SetLimits(64, 32);
  uint64_t id = 1;
  for (int i = 0; i < 10; ++i) t.Begin(id++, "10.0.0.66");
  const uint64_t viewer = id++;
  EXPECT_TRUE(t.Begin(viewer, "10.0.0.7").empty());
  uint64_t lastDropped = 0;
  for (int i = 0; i < 10000; ++i) {
    for (const auto& d : t.Begin(id++, "10.0.0.66")) {
      ASSERT_EQ(d.Address, "10.0.0.66");
      ASSERT_NE(d.Id, viewer);
      ASSERT_GT(d.Id, lastDropped);  // its oldest first
      lastDropped = d.Id;
    }
  }
  EXPECT_EQ(t.CountOf("10.0.0.66"), 32u);  // its own bound
  EXPECT_EQ(t.CountOf("10.0.0.7"), 1u);
  EXPECT_TRUE(t.End(viewer));
  EXPECT_FALSE(t.End(viewer));
}

// At the bound in all, the address holding the most gives up its oldest, wherever the
// newcomer comes from; among equals the one with the oldest connection.
TEST(HandshakeTable, AtTheBoundTheAddressHoldingTheMostGivesWay) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> held;
    std::string newcomer;
    Drops dropped;
  };
  const Case cases[] = {
      {"the largest is another address", {{1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}}, "a", {2}},
      {"the largest is the newcomer's", {{1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}}, "b", {2}},
      {"equals: the oldest connection's address", {{1, "c"}, {2, "a"}, {3, "a"}, {4, "c"}}, "b", {1}},
      {"one address only: its oldest", {{1, "a"}, {2, "a"}, {3, "a"}, {4, "a"}}, "a", {1}},
  };
  for (const Case& c : cases) {
    TKvmHandshakeTable t;
    t.SetLimits(4, 4);
    for (const auto& [id, address] : c.held) ASSERT_TRUE(t.Begin(id, address).empty()) << c.name;
    EXPECT_EQ(Ids(t.Begin(10, c.newcomer)), c.dropped) << c.name;
    EXPECT_EQ(t.Count(), 4u) << c.name;
  }
}

TEST(HandshakeTable, OneAddressAtItsOwnBoundDropsItsOldestBeforeTheTotalIsReached) {
  TKvmHandshakeTable t;
  t.SetLimits(8, 2);
  EXPECT_TRUE(t.Begin(1, "a").empty());
  EXPECT_TRUE(t.Begin(2, "b").empty());
  EXPECT_TRUE(t.Begin(3, "a").empty());
  EXPECT_EQ(Ids(t.Begin(4, "a")), Drops{1});
  EXPECT_EQ(t.Count(), 3u);
  // A connection that ended is not dropped again; a repeated id changes nothing.
  EXPECT_TRUE(t.End(3));
  EXPECT_TRUE(t.Begin(5, "a").empty());
  EXPECT_TRUE(t.Begin(5, "a").empty());
  EXPECT_EQ(t.CountOf("a"), 2u);
}

// Lower bounds (a descriptor limit lowered while connections wait) take effect at the next
// newcomer, which drops as many as needed.
TEST(HandshakeTable, LoweredBoundsDropDownToThemAtTheNextConnection) {
  TKvmHandshakeTable t;
  t.SetLimits(6, 6);
  for (uint64_t id = 1; id <= 6; ++id) t.Begin(id, id <= 4 ? "a" : "b");
  t.SetLimits(3, 2);
  EXPECT_EQ(t.Limit(), 3u);
  EXPECT_EQ(t.PerAddressLimit(), 2u);
  EXPECT_EQ(Ids(t.Begin(7, "b")), (Drops{5, 1, 2, 3}));
  EXPECT_EQ(t.Count(), 3u);
  EXPECT_EQ(t.CountOf("a"), 1u);
  EXPECT_EQ(t.CountOf("b"), 2u);
}

TEST(HandshakeTable, BoundFollowsTheDescriptorLimit) {
  const struct {
    uint64_t limit;
    size_t configured;
    size_t bound;
  } cases[] = {
      {0, 64, 64},      // no limit known
      {64, 64, 16},     // a quarter
      {160, 64, 40},
      {1024, 64, 64},   // at most what is configured
      {1u << 20, 64, 64},
      {3, 64, 1},       // at least one
      {1024, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KvmHandshakeBound(c.limit, c.configured), c.bound) << c.limit << " " << c.configured;
}

}  // namespace
