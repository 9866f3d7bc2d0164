#include "kvm_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TKvmBytes B(std::initializer_list<int> bytes) {
  TKvmBytes s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One take of a scripted sequence and what it must leave behind.
struct TTake {
  uint64_t now;
  uint32_t cost;
  bool ok;
  uint64_t tokensAfter;
};

void RunTakes(TKvmTokenBucket& bucket, std::initializer_list<TTake> takes) {
  for (const TTake& t : takes) {
    SCOPED_TRACE(testing::Message() << "take " << t.cost << " at " << t.now);
    EXPECT_EQ(BucketTake(bucket, t.cost, t.now), t.ok);
    EXPECT_EQ(bucket.Tokens, t.tokensAfter);
    EXPECT_EQ(bucket.LastTick, t.now);
  }
}

}  // namespace

TEST(NextSerial, NeverZeroAndWraps) {
  const uint32_t cases[][2] = {{0, 1}, {1, 2}, {4294967294u, 4294967295u}, {4294967295u, 1}};
  for (const auto& c : cases) EXPECT_EQ(NextSerial(c[0]), c[1]) << c[0];
}

TEST(TokenBucket, InitIsFull) {
  TKvmTokenBucket b;
  BucketInit(b, 32, 4, 777);
  EXPECT_EQ(b.Capacity, 32000u);
  EXPECT_EQ(b.Tokens, 32000u);
  EXPECT_EQ(b.RatePerSec, 4u);
  EXPECT_EQ(b.LastTick, 777u);
  BucketInit(b, 4294967295u, 1, 0);  // the product is 64-bit
  EXPECT_EQ(b.Capacity, 4294967295000ull);
}

TEST(TokenBucket, RefillsOneThousandthPerMillisecondPerToken) {
  TKvmTokenBucket b;
  BucketInit(b, 2, 1, 1000);
  RunTakes(b, {{1000, 1, true, 1000},
               {1000, 1, true, 0},
               {1000, 1, false, 0},
               {1999, 1, false, 999},  // refused, but the refill stays
               {2000, 1, true, 0}});
}

TEST(TokenBucket, IdleRefillIsCappedAtOneMinuteAndAtCapacity) {
  TKvmTokenBucket b;
  BucketInit(b, 100000, 1, 0);
  RunTakes(b, {{0, 100000, true, 0},
               {600000, 0, true, 60000}});  // ten minutes idle count as one
  BucketInit(b, 10, 500, 0);
  RunTakes(b, {{0, 10, true, 0},
               {600000, 0, true, 10000},  // 60000 x 500 would overshoot
               {600000, 11, false, 10000},
               {1200000, 11, false, 10000}});  // above the burst: never
}

TEST(TokenBucket, TickGoingBackwardsRefillsNothingAndRestartsFromThere) {
  TKvmTokenBucket b;
  BucketInit(b, 10, 2, 10000);
  RunTakes(b, {{10000, 10, true, 0},
               {5000, 0, true, 0},
               {5500, 0, true, 1000},  // 500 ms x 2 thousandths
               {5500, 1, true, 0}});
}

TEST(TokenBucket, CostZeroAlwaysPassesAndOverfullIsClamped) {
  TKvmTokenBucket b;
  BucketInit(b, 1, 1, 0);
  RunTakes(b, {{0, 1, true, 0}, {0, 0, true, 0}});
  b.Tokens = 5000;  // above capacity however it got there
  RunTakes(b, {{0, 0, true, 1000}});
}

TEST(TokenBucket, ArithmeticIsUnsignedAtTheExtremes) {
  TKvmTokenBucket b;
  BucketInit(b, 4294967295u, 4294967295u, UINT64_MAX - 10);
  RunTakes(b, {{UINT64_MAX - 10, 4294967295u, true, 0},
               {UINT64_MAX, 0, true, 10 * 4294967295ull},
               {0, 0, true, 10 * 4294967295ull},  // huge jump backwards
               {60000, 4294967295u, true, 0},
               {UINT64_MAX, 0, true, 4294967295000ull}});  // capped, then full
}

TEST(ConstantTimeEqual, Table) {
  const std::string a256(256, 'k');
  const std::string a257(257, 'k');
  std::string lastDiffers = a256;
  lastDiffers.back() = 'j';
  struct {
    const char* name;
    std::string a, b;
    bool equal;
  } cases[] = {
      {"equal 256 bytes", a256, a256, true},
      {"equal 257 bytes", a257, a257, false},
      {"last of 256 differs", a256, lastDiffers, false},
      {"one 257", a256, a257, false},
      {"trailing zero byte", "abc", std::string("abc\0", 4), false},
      {"both empty", "", "", false},
      {"one empty", "", "a", false},
      {"equal short", "token", "token", true},
      {"first differs", "Token", "token", false},
      {"prefix", "tok", "token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

TEST(IsLoopbackHost, Table) {
  struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {" 127.0.0.1 ", true},  {"\t127.0.0.1\r\n", true},
      {"::1", true},              {"[::1]", true},        {std::string("\0::1\0", 5), true},
      {"[::1", false},            {"localhost", false},   {"LOCALHOST", false},
      {"127.0.0.2", false},       {"0.0.0.0", false},     {"127.0.0.1:7900", false},
      {"", false},                {"   ", false},         {"127.0.0.01", false},
      {"0:0:0:0:0:0:0:1", false}, {"1 27.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << testing::PrintToString(c.host);
  }
}

TEST(SessionStateText, ExactTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "Unknown session state (sharing suspended)"},
      {1, "Session active"},
      {2, "Session verrouillee"},
      {3, "Session inactive/deconnectee"},
      {4, "Session changed: restart the server in the intended session"},
      {5, "Capture unavailable"},
      {6, "Unknown session state (sharing suspended)"},
      {255, "Unknown session state (sharing suspended)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_STREQ(SessionStateText(static_cast<uint8_t>(code)), text) << code;
  }
}

TEST(ProtocolBuilders, StateAndTextInputReply) {
  EXPECT_EQ(BuildStateMessage(1, 2, 0xA0B0C0D0), B({'D', 1, 2, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_EQ(BuildStateMessage(0, 5, 1), B({'D', 0, 5, 1, 0, 0, 0}));
  EXPECT_EQ(BuildTextInputReply(0x01020304, 7, 0x0506), B({'I', 4, 3, 2, 1, 7, 6, 5}));

  TKvmBytes buf(4, '\0');
  PutU16LE(buf, 2, 0xBEEF);
  PutU32LE(buf, 1, 0x11223344);  // past the end: nothing written
  EXPECT_EQ(buf, B({0, 0, 0xEF, 0xBE}));
  PutU32LE(buf, 0, 0x11223344);
  EXPECT_EQ(buf, B({0x44, 0x33, 0x22, 0x11}));
}

TEST(ProtocolBuilders, VideoPacketLayout) {
  const std::string payload("\0\0\0\1\x65", 5);
  EXPECT_EQ(BuildVideoPacket(1920, 1080, payload),
            B({'V', 1, 0x80, 0x07, 0x38, 0x04, 5, 0, 0, 0, 0, 0, 0, 1, 0x65}));
}

TEST(ProtocolBuilders, VideoPacketLimits) {
  const std::string five(5, 'x');
  struct {
    uint16_t w, h;
    size_t n;
    bool built;
  } cases[] = {
      {2, 2, 5, true},
      {2, 2, 4, false},
      {2, 2, KvmMaxPayload, true},
      {2, 2, KvmMaxPayload + 1, false},
      {3, 2, 5, false},
      {2, 3, 5, false},
      {0, 2, 5, false},
      {32768, 2048, 5, true},
      {32768, 2050, 5, false},
      {32768, 2, 5, true},
      {32770, 2, 5, false},
      {65534, 2, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n=" << c.n);
    const TKvmBytes msg = BuildVideoPacket(c.w, c.h, std::string(c.n, 'p'));
    EXPECT_EQ(!msg.empty(), c.built);
    if (c.built) {
      EXPECT_EQ(msg.size(), KvmVideoHeaderLength + c.n);
      EXPECT_EQ(static_cast<uint8_t>(msg[6]) | static_cast<uint8_t>(msg[7]) << 8 |
                    static_cast<uint8_t>(msg[8]) << 16,
                static_cast<int>(c.n));
    }
  }
}
