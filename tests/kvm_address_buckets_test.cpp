#include "kvm_address_buckets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AddressBuckets, EachAddressHasItsOwnBurstAndRate) {
  TKvmAddressBuckets b(4, 4, 16);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Take("10.0.0.1", 0)) << i;
  EXPECT_FALSE(b.Take("10.0.0.1", 0));
  EXPECT_TRUE(b.Take("10.0.0.2", 0));  // another address is untouched
  EXPECT_FALSE(b.Take("10.0.0.1", 249));
  EXPECT_TRUE(b.Take("10.0.0.1", 250));  // one token every 250 ms
  EXPECT_FALSE(b.Take("10.0.0.1", 250));
}

// A peer with many addresses cannot grow the table: it stays at its bound, a bucket that
// has refilled is the same as none and makes room, and a new address finds no room only
// while the table is full of buckets still refilling.
TEST(AddressBuckets, TheTableIsBoundedAndFullBucketsMakeRoom) {
  TKvmAddressBuckets b(4, 4, 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.Take("10.1.0." + std::to_string(i), 0));
  EXPECT_EQ(b.Count(), 100u);
  EXPECT_FALSE(b.Take("10.2.0.1", 0));
  EXPECT_EQ(b.Count(), 100u);
  EXPECT_TRUE(b.Take("10.1.0.5", 0));  // a known address still takes from its own
  // One token each was taken: refilled after 250 ms, all but the one taken twice.
  EXPECT_TRUE(b.Take("10.2.0.1", 250));
  EXPECT_EQ(b.Count(), 2u);
  for (int i = 0; i < 100000; ++i) b.Take("10.3." + std::to_string(i), 250 + i / 1000);
  EXPECT_LE(b.Count(), 100u);
}

// Dropping a refilled bucket forgets nothing that matters: the address starts full again,
// which it was.
TEST(AddressBuckets, AnAddressWhoseBucketWasDroppedStartsFullAsItWas) {
  TKvmAddressBuckets b(2, 4, 1);
  EXPECT_TRUE(b.Take("a", 0));
  EXPECT_TRUE(b.Take("a", 0));
  EXPECT_FALSE(b.Take("b", 0));  // "a" is still refilling
  EXPECT_TRUE(b.Take("b", 500));   // "a" has refilled: dropped
  EXPECT_FALSE(b.Take("a", 600));  // "b" is refilling
  EXPECT_TRUE(b.Take("a", 750));   // "b" is full again: "a" starts full
  EXPECT_TRUE(b.Take("a", 750));
  EXPECT_FALSE(b.Take("a", 750));
}

}  // namespace
