// A transport for server tests: records every queued frame list, every abort and every close
// after the queue, and answers with statuses the test chooses. Checks each call's own limits
// as the real transport does (empty list, frame count, opcode, null payload, byte total); a
// connection aborted or closed answers SendGone from then on. Safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvm_transport.h"

class TKvmFakeTransport final : public IKvmTransport {
 public:
  struct TCall {
    uint64_t Id = 0;
    TKvmWsFrames Frames;
    TKvmSendStatus Status = SendQueued;
  };

  TKvmSendStatus QueueConnectionFrames(const TKvmWsFrames& frames, uint64_t id) override;
  void AbortConnection(uint64_t id) override;
  void CloseAfterQueued(uint64_t id) override;

  // The next `count` calls for `id` that pass the per-call checks answer `status`.
  void FailNext(uint64_t id, TKvmSendStatus status, int count = 1);
  // Every call, accepted or not, in order.
  std::vector<TCall> Calls() const;
  // Payloads queued (status 0) to `id`, in order, one entry per frame.
  std::vector<std::string> Payloads(uint64_t id) const;
  // Text payloads queued to `id`, in order.
  std::vector<std::string> Texts(uint64_t id) const;
  // Frame lists queued to `id` (one per successful call).
  std::vector<TKvmWsFrames> Lists(uint64_t id) const;
  // Every end asked for, in order: aborts and closes after the queue alike.
  std::vector<uint64_t> Aborts() const;
  // The connection was ended: aborted, or closed after its queue.
  bool Aborted(uint64_t id) const;
  // The connection was closed after its queue (and not aborted before).
  bool ClosedAfterQueued(uint64_t id) const;
  // Called at the start of every QueueConnectionFrames, outside the fake's lock (set it
  // before the server runs). May throw, to stand for a failing transport.
  std::function<void(uint64_t id)> OnQueue;

  // Forgets the record (not the aborted set, not the planned failures).
  void ClearRecord();

 private:
  mutable std::mutex mu_;
  std::vector<TCall> calls_;
  std::vector<uint64_t> aborts_;
  std::set<uint64_t> gone_;
  std::set<uint64_t> drained_;
  std::map<uint64_t, std::deque<TKvmSendStatus>> planned_;
};

// The tag letters of a list of binary frames ("DS" + "TT" + "CB"...), for order checks.
std::string FrameTags(const TKvmWsFrames& frames);
