#include "kvm_dispatch.h"

#include <gtest/gtest.h>


#include "kvm_protocol.h"
#include "kvm_server_harness.h"
#include "kvm_test_messages.h"

namespace {

using Lines = std::vector<std::string>;

uint64_t Rejects(TKvmServerHarness& h) { return h.server->Metrics.Counters().SecurityRejects; }

TEST(Dispatch, BinaryFramesOutsideTheLimitsOrBeforeAuthCloseAtOnce) {
  // Each: the frame, whether the client authenticated first.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"P", false},                          // before AUTH
      {"", true},                            // empty
      {"X" + std::string(1032, 'a'), true},  // 1033 bytes
  };
  for (const auto& [frame, ready] : cases) {
    SCOPED_TRACE(frame.size());
    TKvmServerHarness h;
    int64_t id = 77;
    if (ready) {
      id = h.ReadyClient(false);
    } else {
      h.Admit(id);
    }
    h.TakeLines();
    h.Frame(id, frame);
    EXPECT_EQ(h.TakeLines(), (Lines{"[ws] Frame rejected (quota, size, or session) for client " +
                                    std::to_string(id) + " longueur=" +
                                    std::to_string(frame.size())}));
    EXPECT_EQ(h.transport.Aborts(), std::vector<uint64_t>{static_cast<uint64_t>(id)});
    EXPECT_TRUE(h.transport.ClosedAfterQueued(id));  // what was queued before still goes out
    EXPECT_EQ(Rejects(h), 1u);
    EXPECT_EQ(h.Client(id).InvalidFrames, 0);
  }
}

TEST(Dispatch, ClipboardFramesSkipTheCommandLimits) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(true);
  h.TakeLines();
  h.Frame(id, "c" + std::string(5000, 'Q'));
  for (const std::string& line : h.TakeLines()) {
    EXPECT_EQ(line.find("Frame rejected"), std::string::npos) << line;
  }
  EXPECT_EQ(h.Client(id).MessageBucket.Tokens, 1000u * 1000);  // no command quota taken
}

TEST(Dispatch, InvalidCommandsAreStrikes) {
  // Each: the frame, its type byte in decimal.
  const std::vector<std::pair<std::string, int>> cases = {
      {"GG", 71}, {"a", 97}, {std::string(1, '\0'), 0}, {"K\x01\x00\x00", 75},
      {"A\0\0\0\0", 65}, {"W\x0d\x00", 87}, {"Y\x02\x11\x00", 89}, {"X\x01", 88},
  };
  for (const auto& [frame, type] : cases) {
    SCOPED_TRACE(type);
    TKvmServerHarness h;
    const int64_t id = h.ReadyClient(false);
    h.TakeLines();
    h.Frame(id, frame);
    const std::string ids = std::to_string(id);
    EXPECT_EQ(h.TakeLines(),
              (Lines{"[ws] Invalid frame details from client " + ids + " type=" +
                         std::to_string(type) + " longueur=" + std::to_string(frame.size()),
                     "[ws/direct] Invalid frame from client " + ids + " errors=1 closing=FALSE"}));
  }
}

TEST(Dispatch, ThirdInvalidCommandCloses) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(false);
  for (int i = 0; i < 3; ++i) h.Frame(id, "GG");
  EXPECT_EQ(h.TakeLines().back(),
            "[ws/direct] Invalid frame from client " + std::to_string(id) +
                " errors=3 closing=TRUE");
  EXPECT_EQ(h.transport.Aborts(), std::vector<uint64_t>{static_cast<uint64_t>(id)});
  EXPECT_TRUE(h.transport.ClosedAfterQueued(id));
}

TEST(Dispatch, InvalidTextInputPrintsHeaderFieldsOnlyAndRepliesWithoutAStrike) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(true);
  const std::string ids = std::to_string(id);
  h.TakeLines();
  h.transport.ClearRecord();

  h.Frame(id, TextMsg(2, 1, 1, "s"));  // wrong version, one byte of text
  h.Frame(id, TextMsg(1, 2, 0, ""));   // exactly 8 bytes
  h.Frame(id, TextMsg(1, 0, 3, "abc"));
  EXPECT_EQ(h.TakeLines(),
            (Lines{"[ws] Invalid X details from client " + ids +
                       " longueur=9 version=2 serial=1 declare=1 reel=1",
                   "[ws] Invalid X details from client " + ids +
                       " longueur=8 version=1 serial=2 declare=0 reel=0",
                   "[ws] Invalid X details from client " + ids +
                       " longueur=11 version=1 serial=0 declare=3 reel=3"}));
  // Serials 1 and 2 get status 3 in the serial sequence; serial 0 gets no reply.
  EXPECT_EQ(h.transport.Payloads(id),
            (std::vector<std::string>{BuildTextInputReply(1, 3, 0), BuildTextInputReply(2, 3, 0)}));
  EXPECT_EQ(h.Client(id).InvalidFrames, 0);
  EXPECT_EQ(Rejects(h), 3u);
  EXPECT_TRUE(h.transport.Aborts().empty());

  // A valid message is answered with one 'I' reply for its serial.
  h.Frame(id, TextMsg(1, 3, 1, "a"));
  const std::string reply = h.transport.Payloads(id).back();
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[0], 'I');
  EXPECT_EQ(ReadU32LE(reply, 1), 3u);
}

// A view-only viewer sending invalid 'X' messages (wrong version, serial 0) as fast as its
// message quota lets it, for a minute: its lines pass its own limiter (the first 10 every
// 10 s, then one line with how many were left out), so it adds a bounded number of lines and
// every line of the controlling viewer beside it still appears. None is lost: the counts
// add up to what it sent, the last once its record goes.
TEST(Dispatch, AFloodOfInvalidTextInputAddsABoundedNumberOfLines) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t owner = h.ReadyClient(true);
  const int64_t flooder = h.ReadyClient(false);
  const std::string fid = std::to_string(flooder);
  const std::string details = "[ws] Invalid X details from client " + fid;
  h.TakeLines();
  const int seconds = 60;
  uint64_t sent = 0;
  TKvmFloodLines lines(details, flooder);
  for (int ms = 0; ms < seconds * 1000; ms += 10) {
    for (int i = 0; i < 4; ++i, ++sent) h.Frame(flooder, TextMsg(2, 0, 1, "s"));  // 400/s
    if (ms % 1000 == 0) {
      h.Frame(flooder, "P");  // stays active: invalid messages are no activity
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
  EXPECT_LT(lines.LeftOut, sent - lines.Shown);  // the last period's count is still due
  EXPECT_EQ(h.Client(flooder).InvalidFrames, 0);  // invalid 'X' messages are no strikes
  h.server->RemoveClient(flooder);
  h.server->ExpireClients();
  lines.Count(h.TakeLines());
  EXPECT_EQ(lines.Shown + lines.LeftOut, sent);
  EXPECT_TRUE(h.transport.Aborts().empty());
}

// Every line an invalid or refused message makes shares the one limiter of its connection,
// strikes included: lines left out still count their strike, and the count comes at the
// period's end even when nothing else follows.
TEST(Dispatch, AConnectionsInvalidMessagesShareOneLineLimiter) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(false);
  const std::string ids = std::to_string(id);
  h.TakeLines();
  for (uint32_t i = 0; i < KvmClientLineBurst; ++i) h.Frame(id, TextMsg(2, 0, 0, ""));
  EXPECT_EQ(h.TakeLines().size(), KvmClientLineBurst);
  h.Frame(id, "GG");
  h.Text(id, "auth x jpeg");
  EXPECT_TRUE(h.TakeLines().empty());
  EXPECT_EQ(h.Client(id).InvalidFrames, 2);
  h.Advance(KvmClientLinePeriodMs - 1);
  h.server->ExpireClients();
  EXPECT_TRUE(h.TakeLines().empty());
  h.Advance(1);
  h.server->ExpireClients();
  EXPECT_EQ(h.TakeLines(), (Lines{"[ws] 4 more lines of client " + ids + " not shown"}));
  h.Frame(id, "GG");  // a new period: shown again, and the third strike closes
  EXPECT_EQ(h.TakeLines(),
            (Lines{"[ws] Invalid frame details from client " + ids + " type=71 longueur=2",
                   "[ws/direct] Invalid frame from client " + ids + " errors=3 closing=TRUE"}));
}

// The 'I' reply to valid and to invalid text: a queue busy for a moment is tried again, so
// the viewer keeps its connection and its record of the last serial; a queue over its
// limits, or one that stays busy, closes the connection.
TEST(Dispatch, TextRepliesRetryAMomentarilyBusyQueueAndCloseOnAFullOne) {
  const struct {
    const char* what;
    TKvmSendStatus status;
    int count;
    bool closed;
  } cases[] = {
      {"busy three times", SendBusy, 3, false},
      {"busy for good", SendBusy, 100000, true},
      {"over the limits", SendOverLimit, 1, true},
  };
  for (const bool valid : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (valid ? ", valid text" : ", invalid text"));
      TKvmServerHarness h;
      const int64_t id = h.ReadyClient(true);
      h.transport.ClearRecord();
      h.transport.FailNext(id, c.status, c.count);
      h.Frame(id, valid ? TextMsg(1, 1, 1, "a") : TextMsg(1, 1, 9, "x"));
      EXPECT_EQ(h.transport.Aborted(id), c.closed);
      const std::vector<std::string> replies = h.transport.Payloads(id);
      ASSERT_EQ(replies.size(), c.closed ? 0u : 1u);
      if (!c.closed) {
        ASSERT_EQ(replies[0].size(), 8u);
        EXPECT_EQ(replies[0][0], 'I');
        EXPECT_EQ(ReadU32LE(replies[0], 1), 1u);
      }
    }
  }
}

TEST(Dispatch, KeepAliveOnlyRefreshesActivity) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(false);
  h.TakeLines();
  h.transport.ClearRecord();
  h.Advance(1000);
  h.Frame(id, "P");
  EXPECT_EQ(h.Client(id).LastActivity, h.desk.clock.NowMs());
  EXPECT_TRUE(h.transport.Calls().empty());
  EXPECT_TRUE(h.TakeLines().empty());
}

TEST(Dispatch, ControlRepliesAndRefusedInjection) {
  TKvmServerHarness h;
  h.CaptureWorks();
  const int64_t id = h.ReadyClient(true);
  const int64_t viewer = h.ReadyClient(false);
  h.TakeLines();
  h.Frame(viewer, "L");
  h.Frame(viewer, "G");
  h.Frame(id, "G");
  EXPECT_EQ(h.transport.Texts(viewer).back(), "CTRL BUSY");
  EXPECT_EQ(h.transport.Texts(viewer).end()[-2], "CTRL RELEASED");
  EXPECT_EQ(h.transport.Texts(id).back(), "CTRL GRANTED");

  h.TakeLines();
  h.desk.FailNext("SendInput");
  h.Frame(id, KeyMsg(true, 'B'));
  EXPECT_EQ(h.TakeLines(), (Lines{"[input] Command failed (content not logged)"}));
  EXPECT_EQ(h.transport.Texts(id).back(), "ERR INPUT");
  EXPECT_TRUE(h.transport.Aborts().empty());
}

TEST(Dispatch, OtherOpcodesAreIgnored) {
  TKvmServerHarness h;
  const int64_t id = h.ReadyClient(false);
  h.TakeLines();
  h.server->HandleFrame(focPing, "GG", id);
  h.server->HandleFrame(focContinuation, "", id);
  EXPECT_TRUE(h.TakeLines().empty());
  EXPECT_EQ(h.Client(id).InvalidFrames, 0);
}

}  // namespace
