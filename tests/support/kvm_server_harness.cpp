#include "kvm_server_harness.h"

#include <gtest/gtest.h>

#include "kvm_monitors.h"
#include "kvm_session.h"

TKvmServerOptions TKvmServerHarness::DefaultOptions() {
  TKvmServerOptions o;
  o.Control = true;
  o.Token = kToken;
  o.ViewToken = kViewToken;
  return o;
}

TKvmServerHarness::TKvmServerHarness(const TKvmServerOptions& options) {
  TKvmPlatform p;
  p.Clock = &desk.clock;
  p.Display = &display;
  p.Session = &session;
  p.Input = &input;
  scope = std::make_unique<TKvmPlatformScope>(p);
  KvmResetSessionUnit();
  std::string err;
  SetSessionPolicy("strict", err);
  SelectMonitor(0, err);  // the whole virtual desktop is the capture target
  KvmSetLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
  PollSessionState();
  server = std::make_unique<TKvmServer>(options, &transport, &desk.clock);
  TakeLines();
}

TKvmServerHarness::~TKvmServerHarness() {
  server.reset();
  KvmSetLogSink(nullptr);
  KvmResetSessionUnit();
}

void TKvmServerHarness::Advance(uint64_t ms) {
  // Poll at least every 500 ms of simulated time so the state never goes stale.
  while (ms > 0) {
    const uint64_t step = ms < 500 ? ms : 500;
    desk.clock.Advance(step);
    PollSessionState();
    ms -= step;
  }
}

void TKvmServerHarness::Admit(int64_t id) {
  EXPECT_EQ(server->OnUpgrade("kvm", id, AddressOf(id)), 200);
}

void TKvmServerHarness::Auth(int64_t id, const std::string& token) {
  Text(id, "AUTH " + token + " jpeg");
}

int64_t TKvmServerHarness::ReadyClient(bool control) {
  const int64_t id = nextId_++;
  Admit(id);
  Auth(id, control ? kToken : kViewToken);
  EXPECT_TRUE(Client(id).Ready);
  return id;
}

void TKvmServerHarness::CaptureWorks() { server->SetCaptureState(true); }

void TKvmServerHarness::Frame(int64_t id, const std::string& binary) {
  server->HandleFrame(focBinary, binary, id);
}

void TKvmServerHarness::Text(int64_t id, const std::string& text) {
  server->HandleFrame(focText, text, id);
}

std::vector<std::string> TKvmServerHarness::TakeLines() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

std::vector<std::string> TKvmServerHarness::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::optional<uint64_t> TKvmServerHarness::LeftOutLines(const std::string& line, int64_t id) {
  const std::string head = "[ws] ";
  const std::string tail = " more lines of client " + std::to_string(id) + " not shown";
  if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string count = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (count.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(count);
}

void TKvmFloodLines::Count(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.rfind(own_, 0) == 0) {
      ++Shown;
    } else if (auto n = TKvmServerHarness::LeftOutLines(line, id_)) {
      LeftOut += *n;
    } else if (line.rfind("[control] ", 0) == 0) {
      ++Control;
    } else {
      ++Other;
    }
  }
}

TKvmClientState TKvmServerHarness::Client(int64_t id) {
  std::lock_guard<std::mutex> lock(server->Lock);
  const int32_t index = server->FindClient(id);
  EXPECT_GE(index, 0) << "client " << id << " is not in the table";
  return index >= 0 ? server->Clients[index] : TKvmClientState{};
}

bool TKvmServerHarness::HasClient(int64_t id) {
  std::lock_guard<std::mutex> lock(server->Lock);
  return server->FindClient(id) >= 0;
}
