#include "kvm_clipboard_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvm_clipboard_win.h"
#include "kvm_server_harness.h"
#include "kvm_sim_clipboard.h"
#include "kvm_wait.h"

namespace {

std::string U32(uint32_t v) {
  std::string s;
  for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

std::string Request(uint32_t epoch, uint32_t serial, uint8_t op, uint32_t known = 0,
                    const std::string& text = {}) {
  return std::string("cQ") + U32(epoch) + U32(serial) + static_cast<char>(op) + U32(known) + text;
}

struct TReply {
  bool Present = false;
  uint32_t Epoch = 0, Serial = 0;
  int Set = -1, Get = -1;
  bool HasText = false;
  std::string Text;
};

TReply Decode(const std::string& p) {
  TReply r;
  EXPECT_GE(p.size(), 13u);
  if (p.size() < 13 || p[0] != 'c' || p[1] != 'R') return r;
  r.Present = true;
  r.Epoch = ReadU32LE(p, 2);
  r.Serial = ReadU32LE(p, 6);
  r.Set = static_cast<uint8_t>(p[10]);
  r.Get = static_cast<uint8_t>(p[11]);
  r.HasText = p[12] == 1;
  r.Text = p.substr(13);
  return r;
}

void ExpectReply(const TReply& r, uint32_t serial, int set, int get, const char* text = nullptr) {
  EXPECT_TRUE(r.Present);
  EXPECT_EQ(r.Serial, serial);
  EXPECT_EQ(r.Set, set);
  EXPECT_EQ(r.Get, get);
  EXPECT_EQ(r.HasText, text != nullptr);
  EXPECT_EQ(r.Text, text ? text : "");
}

class ClipboardServiceTest : public ::testing::Test {
 protected:
  ClipboardServiceTest() {
    TKvmPlatform p = KvmPlatform();
    p.Clipboard = &clip;
    scope = std::make_unique<TKvmPlatformScope>(p);
    h.CaptureWorks();
    owner = h.ReadyClient(true);
    other = h.ReadyClient(true);
    viewer = h.ReadyClient(false);
    h.Frame(owner, "G");
    EXPECT_EQ(h.server->ControlOwner, owner);
    StartWorker();
    h.TakeLines();
  }
  ~ClipboardServiceTest() override {
    StopWorker();
    scope.reset();
  }

  void StartWorker() {
    worker = MakeClipboardWorker(*h.server, CreateClipboardBackend, true);
    ASSERT_TRUE(worker->Start());
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->ClipboardWorker = worker.get();
  }
  // As the server's shutdown does: unpublish under the lock, destroy without it.
  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(h.server->Lock);
      h.server->ClipboardWorker = nullptr;
    }
    worker.reset();
  }

  uint32_t Epoch() {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    return h.server->Epoch;
  }
  // The 'cR' frames queued to `id`, in order.
  std::vector<std::string> ClipReplies(int64_t id) {
    std::vector<std::string> out;
    for (const std::string& p : h.transport.Payloads(id)) {
      if (p.size() >= 2 && p[0] == 'c' && p[1] == 'R') out.push_back(p);
    }
    return out;
  }
  size_t Count(int64_t id) { return ClipReplies(id).size(); }
  // Waits for the n-th 'cR' (1-based) queued to `id` and decodes it.
  TReply WaitReply(int64_t id, size_t n) {
    EXPECT_TRUE(KvmWaitUntil([&] { return Count(id) >= n; })) << "no reply " << n << " to " << id;
    const auto payloads = ClipReplies(id);
    EXPECT_GE(payloads.size(), n);
    return payloads.size() >= n ? Decode(payloads[n - 1]) : TReply{};
  }
  // Sends a request and waits for its reply (the worker is idle again once it is out).
  TReply Ask(int64_t id, const std::string& request) {
    const size_t n = Count(id) + 1;
    h.Frame(id, request);
    const TReply r = WaitReply(id, n);
    WaitIdle();
    return r;
  }
  void WaitIdle() {
    EXPECT_TRUE(KvmWaitUntil([&] { return !worker || !worker->IsBusy(); }))
        << "the worker stays busy";
  }

  TKvmServerHarness h;
  TKvmSimClipboard clip{h.desk};
  std::unique_ptr<TKvmPlatformScope> scope;
  std::unique_ptr<TKvmClipboardServerWorker> worker;
  int64_t owner = 0, other = 0, viewer = 0;
};

TEST_F(ClipboardServiceTest, ControllingViewerReadsAndSetsTheClipboard) {
  clip.PutUnits(u"abc");
  const uint32_t e = Epoch();
  TReply r = Ask(owner, Request(e, 1, ClipOpGet, 0));
  ExpectReply(r, 1, ClipNone, ClipOk, "abc");
  EXPECT_EQ(r.Epoch, e);
  ExpectReply(Ask(owner, Request(e, 2, ClipOpGet, 1)), 2, ClipNone, ClipUnchanged);
  ExpectReply(Ask(owner, Request(e, 3, ClipOpGet, 0)), 3, ClipNone, ClipOk, "abc");
  ExpectReply(Ask(owner, Request(e, 4, ClipOpSet | ClipOpGet, 0, "a\r\nb")), 4, ClipOk, ClipOk,
              "a\nb");
  ExpectReply(Ask(owner, Request(e, 5, ClipOpSet, 0, "")), 5, ClipOk, ClipNone);
  EXPECT_EQ(h.Client(owner).LastClipSerial, 5u);
  EXPECT_FALSE(h.transport.Aborted(owner));
}

TEST_F(ClipboardServiceTest, ClientsThatMayNotUseTheClipboardGetFourFour) {
  clip.PutUnits(u"secret");
  // A view-only viewer, a controlling viewer that does not own control, a stale epoch.
  ExpectReply(Ask(viewer, Request(Epoch(), 1, ClipOpGet)), 1, ClipNotAllowed, ClipNotAllowed);
  ExpectReply(Ask(other, Request(Epoch(), 1, ClipOpSet, 0, "x")), 1, ClipNotAllowed,
              ClipNotAllowed);
  const uint32_t stale = Epoch();
  h.server->SetCaptureState(false);
  h.server->SetCaptureState(true);
  h.Frame(owner, "G");
  ExpectReply(Ask(owner, Request(stale, 1, ClipOpGet)), 1, ClipNotAllowed, ClipNotAllowed);
  // Capture not working.
  h.server->SetCaptureState(false);
  ExpectReply(Ask(owner, Request(Epoch(), 2, ClipOpGet)), 2, ClipNotAllowed, ClipNotAllowed);
  h.server->SetCaptureState(true);
  h.Frame(owner, "G");
  // Input not allowed.
  h.desk.SetWorkstationLocked(true);
  h.Advance(200);
  ExpectReply(Ask(owner, Request(Epoch(), 3, ClipOpGet)), 3, ClipNotAllowed, ClipNotAllowed);
  EXPECT_EQ(clip.Block(KvmClipFormatUnicodeText)->substr(0, 2), std::string("s\0", 2));
  for (const int64_t id : {owner, other, viewer}) EXPECT_FALSE(h.transport.Aborted(id));
}

TEST_F(ClipboardServiceTest, BadSerialsAndUnreadyClientsCloseTheConnectionSilently) {
  const uint32_t e = Epoch();
  struct Case {
    const char* name;
    std::vector<uint32_t> serials;  // the last one closes
  };
  const Case cases[] = {
      {"first is not 1", {2}},
      {"repeat", {1, 1}},
      {"skip", {1, 3}},
  };
  for (const Case& c : cases) {
    const int64_t id = h.ReadyClient(true);
    h.Frame(id, "G");
    const size_t before = Count(id);
    for (size_t i = 0; i < c.serials.size(); ++i) {
      h.Frame(id, Request(e, c.serials[i], ClipOpGet));
      WaitIdle();
      EXPECT_EQ(h.transport.Aborted(id), i + 1 == c.serials.size()) << c.name;
    }
    EXPECT_EQ(Count(id), before + c.serials.size() - 1) << c.name;
    h.Frame(id, "L");
  }
  // Admitted but not authenticated.
  h.Admit(500);
  h.TakeLines();
  h.Frame(500, Request(e, 1, ClipOpGet));
  EXPECT_TRUE(h.transport.Aborted(500));
  EXPECT_EQ(Count(500), 0u);
  EXPECT_TRUE(h.TakeLines().empty());
  // After the largest serial comes 1.
  {
    std::lock_guard<std::mutex> lock(h.server->Lock);
    h.server->Clients[h.server->FindClient(owner)].LastClipSerial = 0xFFFFFFFF;
  }
  ExpectReply(Ask(owner, Request(e, 1, ClipOpSet, 0, "w")), 1, ClipOk, ClipNone);
}

TEST_F(ClipboardServiceTest, MalformedRequestIsAnInvalidFrame) {
  h.Frame(owner, Request(Epoch(), 1, 4));  // no such operation
  EXPECT_EQ(h.Client(owner).InvalidFrames, 1);
  EXPECT_EQ(h.Client(owner).LastClipSerial, 0u);
  EXPECT_FALSE(h.transport.Aborted(owner));
  EXPECT_EQ(Count(owner), 0u);
}

TEST_F(ClipboardServiceTest, OneRequestInServiceOthersBusyAndTheMessageQuota) {
  // The simulated clock stands still, so a busy clipboard is retried until released.
  ASSERT_TRUE(clip.HoldOpen(true));
  const uint32_t e = Epoch();
  h.Frame(owner, Request(e, 1, ClipOpGet));
  ASSERT_TRUE(KvmWaitUntil([&] { return worker->IsBusy(); }))
      << "the request never reached the worker";
  const uint8_t ops[] = {ClipOpGet, ClipOpSet, ClipOpSet | ClipOpGet};
  for (uint32_t serial = 2; serial <= 8; ++serial) {
    const uint8_t op = ops[serial % 3];
    h.Frame(owner, Request(e, serial, op, 0, op & ClipOpSet ? "t" : ""));
    ExpectReply(WaitReply(owner, serial - 1), serial, op & ClipOpSet ? ClipBusy : ClipNone,
                op & ClipOpGet ? ClipBusy : ClipNone);
  }
  EXPECT_FALSE(h.transport.Aborted(owner));
  // The ninth in the same instant: the message bucket holds eight.
  h.Frame(owner, Request(e, 9, ClipOpGet));
  EXPECT_EQ(Count(owner), 7u);
  // The first request is still in service: its reply goes out before the connection
  // closes, and nothing the viewer sends meanwhile is served.
  EXPECT_FALSE(h.transport.Aborted(owner));
  const size_t texts = h.transport.Texts(owner).size();
  h.Frame(owner, "L");
  EXPECT_EQ(h.transport.Texts(owner).size(), texts);
  EXPECT_EQ(h.server->ControlOwner, owner);
  ASSERT_TRUE(clip.HoldOpen(false));
  EXPECT_EQ(WaitReply(owner, 8).Serial, 1u);
  EXPECT_TRUE(KvmWaitUntil([&] { return h.transport.Aborted(owner); }))
      << "the connection stays open";
  EXPECT_TRUE(h.transport.ClosedAfterQueued(owner));
  EXPECT_EQ(Count(owner), 8u);
}

TEST_F(ClipboardServiceTest, WithoutAWorkerRequestsAreAnsweredBusy) {
  StopWorker();
  const uint32_t e = Epoch();
  h.Frame(owner, Request(e, 1, ClipOpSet, 0, "x"));
  ExpectReply(WaitReply(owner, 1), 1, ClipBusy, ClipNone);
  h.Frame(owner, Request(e, 2, ClipOpGet));
  ExpectReply(WaitReply(owner, 2), 2, ClipNone, ClipBusy);
}

TEST_F(ClipboardServiceTest, SendClipReplyNeverSendsAnEmptyOrUnallowedReply) {
  TKvmClipReply reply;
  reply.Epoch = Epoch();
  reply.Serial = 1;
  reply.GetStatus = ClipOk;
  reply.HasText = true;
  reply.Text = "abc";
  // Not allowed now: stripped to 4, 4.
  EXPECT_TRUE(h.server->SendClipReply(reply, viewer));
  ExpectReply(WaitReply(viewer, 1), 1, ClipNotAllowed, ClipNotAllowed);
  // Text that is not UTF-8: the read is reported failed, without text.
  reply.Text = "\xC0\x80";
  EXPECT_TRUE(h.server->SendClipReply(reply, owner));
  ExpectReply(WaitReply(owner, 1), 1, ClipNone, ClipFailed);
  // Nothing that could be built: the connection is closed, no frame sent.
  reply.Text = "abc";
  reply.Serial = 0;
  EXPECT_FALSE(h.server->SendClipReply(reply, owner));
  EXPECT_EQ(Count(owner), 1u);
  EXPECT_TRUE(h.transport.Aborted(owner));
  // A queue busy for a moment is tried again; one over its limits closes the connection.
  reply.Serial = 2;
  h.transport.FailNext(static_cast<uint64_t>(other), SendBusy, 3);
  EXPECT_TRUE(h.server->SendClipReply(reply, other));
  EXPECT_FALSE(h.transport.Aborted(other));
  ExpectReply(WaitReply(other, 1), 2, ClipNotAllowed, ClipNotAllowed);
  h.transport.FailNext(static_cast<uint64_t>(other), SendOverLimit);
  EXPECT_FALSE(h.server->SendClipReply(reply, other));
  EXPECT_TRUE(h.transport.Aborted(other));
}

TEST_F(ClipboardServiceTest, AllowedOnlyForTheOwnerUnderTheCurrentEpoch) {
  const uint32_t e = Epoch();
  EXPECT_TRUE(h.server->ClipboardAllowed(e, owner));
  EXPECT_FALSE(h.server->ClipboardAllowed(e + 1, owner));
  EXPECT_FALSE(h.server->ClipboardAllowed(e, other));
  EXPECT_FALSE(h.server->ClipboardAllowed(e, viewer));
  EXPECT_FALSE(h.server->ClipboardAllowed(e, 12345));
}

}  // namespace
