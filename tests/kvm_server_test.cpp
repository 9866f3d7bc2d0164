#include "kvm_server.h"

#include <gtest/gtest.h>

#include "kvm_server_harness.h"
#include "kvm_test_messages.h"

namespace {

std::vector<int64_t> TableIds(TKvmServer& s) {
  std::lock_guard<std::mutex> lock(s.Lock);
  std::vector<int64_t> ids;
  for (const TKvmClientState& c : s.Clients) ids.push_back(c.ConnectionId);
  return ids;
}

TEST(ServerState, StartsWithEpochOneNoCaptureNobodyInControl) {
  TKvmServerHarness h;
  TKvmServer& s = *h.server;
  EXPECT_EQ(s.Epoch, 1u);
  EXPECT_FALSE(s.CaptureOk);
  EXPECT_EQ(s.SessionState, 0);
  EXPECT_EQ(s.ControlOwner, 0);
  EXPECT_TRUE(s.Clients.empty());
  EXPECT_EQ(s.ConnectBucket.Tokens, 32000u);
  EXPECT_EQ(s.ConnectBucket.RatePerSec, 4u);
}

TEST(ServerTable, RemovingTheMiddleClientKeepsTheOthersInOrder) {
  TKvmServerHarness h;
  for (int64_t id : {7, 8, 9}) h.Admit(id);
  h.server->RemoveClient(8);
  EXPECT_EQ(TableIds(*h.server), (std::vector<int64_t>{7, 9}));
  h.server->RemoveClient(42);  // unknown: nothing changes
  EXPECT_EQ(TableIds(*h.server), (std::vector<int64_t>{7, 9}));
}

TEST(ServerTable, RemovingTheOwnerReleasesItsHeldInputsAndEndsControl) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t owner = h.ReadyClient(true);
  const int64_t other = h.ReadyClient(true);
  h.Frame(owner, "G");
  h.Frame(owner, KeyMsg(true, 0x10));
  h.Frame(owner, MouseMsg(1, 2, 1000, 2000));
  ASSERT_TRUE(h.input.KeyDown(0x10));
  ASSERT_TRUE(h.input.ButtonDown(2));

  h.server->RemoveClient(owner);
  EXPECT_FALSE(h.input.KeyDown(0x10));
  EXPECT_FALSE(h.input.ButtonDown(2));
  EXPECT_EQ(h.server->ControlOwner, 0);
  EXPECT_FALSE(h.server->HasPendingReleases());
  // Nobody holds control: the other viewer gets it.
  h.Frame(other, "G");
  EXPECT_EQ(h.transport.Texts(other).back(), "CTRL GRANTED");
}

TEST(ServerSending, TextToABusyQueueIsNotQueuedAndSendTextOrCloseCloses) {
  TKvmServerHarness h;
  h.Admit(5);
  h.transport.FailNext(5, SendBusy, 2);
  EXPECT_FALSE(h.server->SendText("CTRL BUSY", 5));
  EXPECT_TRUE(h.transport.Aborts().empty());
  h.server->SendTextOrClose("CTRL BUSY", 5);
  EXPECT_EQ(h.transport.Aborts(), std::vector<uint64_t>{5});
  // Closing leaves the record until the disconnect is reported.
  EXPECT_TRUE(h.HasClient(5));
  h.server->OnConnectionClosed(5);
  EXPECT_FALSE(h.HasClient(5));
}

TEST(ServerSending, TextFrameCarriesTheTextAsIs) {
  TKvmServerHarness h;
  EXPECT_TRUE(h.server->SendText("OK VIEW", 3));
  const auto calls = h.transport.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].Frames.size(), 1u);
  EXPECT_EQ(calls[0].Frames[0].Opcode, focText);
  EXPECT_EQ(*calls[0].Frames[0].Payload, "OK VIEW");
}

TEST(ServerSending, WithoutATransportEverySendIsGone) {
  TKvmServerHarness h;
  TKvmServer bare(TKvmServerHarness::DefaultOptions(), nullptr, &h.desk.clock);
  EXPECT_EQ(bare.SendFrames({TKvmWsFrame::Text("x")}, 1), SendGone);
  bare.CloseConnection(1);  // nothing to close, nothing breaks
}

}  // namespace
