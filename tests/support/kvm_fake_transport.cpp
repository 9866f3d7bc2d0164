#include "kvm_fake_transport.h"

TKvmSendStatus TKvmFakeTransport::QueueConnectionFrames(const TKvmWsFrames& frames,
                                                       uint64_t id) {
  if (OnQueue) OnQueue(id);
  std::lock_guard<std::mutex> lock(mu_);
  TKvmSendStatus status = SendQueued;
  uint64_t bytes = 0;
  if (frames.empty()) {
    status = SendInvalid;
  } else if (frames.size() > KvmMaxQueuedFrames) {
    status = SendOverLimit;
  } else {
    for (const TKvmWsFrame& f : frames) {
      if ((f.Opcode != focText && f.Opcode != focBinary) || !f.Payload) {
        status = SendInvalid;
        break;
      }
      bytes += f.Payload->size();
    }
    if (status == SendQueued && bytes > KvmMaxQueuedBytes) status = SendOverLimit;
  }
  if (status == SendQueued && gone_.count(id)) status = SendGone;
  if (status == SendQueued) {
    auto it = planned_.find(id);
    if (it != planned_.end() && !it->second.empty()) {
      status = it->second.front();
      it->second.pop_front();
    }
  }
  calls_.push_back({id, frames, status});
  return status;
}

void TKvmFakeTransport::AbortConnection(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  aborts_.push_back(id);
  gone_.insert(id);
}

void TKvmFakeTransport::CloseAfterQueued(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  aborts_.push_back(id);
  if (gone_.insert(id).second) drained_.insert(id);
}

void TKvmFakeTransport::FailNext(uint64_t id, TKvmSendStatus status, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < count; ++i) planned_[id].push_back(status);
}

std::vector<TKvmFakeTransport::TCall> TKvmFakeTransport::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> TKvmFakeTransport::Payloads(uint64_t id) const {
  std::vector<std::string> out;
  for (const TKvmWsFrames& list : Lists(id)) {
    for (const TKvmWsFrame& f : list) out.push_back(*f.Payload);
  }
  return out;
}

std::vector<std::string> TKvmFakeTransport::Texts(uint64_t id) const {
  std::vector<std::string> out;
  for (const TKvmWsFrames& list : Lists(id)) {
    for (const TKvmWsFrame& f : list) {
      if (f.Opcode == focText) out.push_back(*f.Payload);
    }
  }
  return out;
}

std::vector<TKvmWsFrames> TKvmFakeTransport::Lists(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TKvmWsFrames> out;
  for (const TCall& call : calls_) {
    if (call.Id == id && call.Status == SendQueued) out.push_back(call.Frames);
  }
  return out;
}

std::vector<uint64_t> TKvmFakeTransport::Aborts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aborts_;
}

bool TKvmFakeTransport::Aborted(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return gone_.count(id) != 0;
}

bool TKvmFakeTransport::ClosedAfterQueued(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return drained_.count(id) != 0;
}

void TKvmFakeTransport::ClearRecord() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  aborts_.clear();
}

std::string FrameTags(const TKvmWsFrames& frames) {
  std::string tags;
  for (const TKvmWsFrame& f : frames) tags += f.Payload && !f.Payload->empty() ? (*f.Payload)[0] : '?';
  return tags;
}
