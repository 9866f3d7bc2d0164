// A server core on the simulated desktop, for server tests: no listener, no thread. It
// installs the simulated clock, display, session and input, starts the session unit under
// the strict policy and polls it once (the session is active), records every log line, and
// builds a TKvmServer over a fake transport.
//
//   TKvmServerHarness h;                 // --control, token "T..." and view token "V..."
//   int64_t id = h.ReadyClient(true);    // admitted, authenticated with the control token
//   h.Frame(id, "G");                    // a binary command
//   EXPECT_EQ(h.transport.Texts(id).back(), "CTRL GRANTED");
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvm_fake_transport.h"
#include "kvm_options.h"
#include "kvm_platform.h"
#include "kvm_server.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"
#include "kvm_sim_input.h"
#include "kvm_sim_session.h"

// The lines of a test in which one client makes lines at a rate it chooses, counted as they
// are taken: its own lines (they start with `own`), the counts of its lines that its limiter
// left out, control lines ("[control] ") and any other line.
class TKvmFloodLines {
 public:
  TKvmFloodLines(std::string own, int64_t id) : own_(std::move(own)), id_(id) {}
  void Count(const std::vector<std::string>& lines);

  uint64_t Shown = 0, LeftOut = 0, Control = 0, Other = 0;

 private:
  std::string own_;
  int64_t id_;
};

class TKvmServerHarness {
 public:
  static constexpr const char* kToken = "control-token-0123456789";
  static constexpr const char* kViewToken = "view-token-0123456789";

  // --control on, both tokens set, JPEG, defaults otherwise.
  static TKvmServerOptions DefaultOptions();

  explicit TKvmServerHarness(const TKvmServerOptions& options = DefaultOptions());
  ~TKvmServerHarness();

  // Moves the simulated clock and polls the session, so that it stays published.
  void Advance(uint64_t ms);
  // Admits `id` (expects 200), from an address of its own (AddressOf).
  void Admit(int64_t id);
  // The remote address Admit gives connection `id`: one per id.
  static std::string AddressOf(int64_t id) { return "192.0.2." + std::to_string(id); }
  // Sends the AUTH text with `token` and the capability "jpeg".
  void Auth(int64_t id, const std::string& token);
  // A new id, admitted and authenticated with the control or the view token; ready.
  int64_t ReadyClient(bool control);
  // Sets capture ok in an active session (as a successful capture does).
  void CaptureWorks();
  // Incoming frames.
  void Frame(int64_t id, const std::string& binary);
  void Text(int64_t id, const std::string& text);

  // Log lines since the last call (or since construction), then forgotten.
  std::vector<std::string> TakeLines();
  // Every line recorded and not yet taken, kept.
  std::vector<std::string> Lines() const;
  // n for the line "[ws] <n> more lines of client <id> not shown" of client `id` (the count of
  // its lines its limiter left out); nothing for any other line.
  static std::optional<uint64_t> LeftOutLines(const std::string& line, int64_t id);
  // A copy of the client record, under the lock; fails the test when absent.
  TKvmClientState Client(int64_t id);
  bool HasClient(int64_t id);

  TKvmSimDesktop desk;
  TKvmSimDisplay display{desk};
  TKvmSimSession session{desk};
  TKvmSimInput input{desk};
  TKvmFakeTransport transport;
  std::unique_ptr<TKvmPlatformScope> scope;
  std::unique_ptr<TKvmServer> server;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  int64_t nextId_ = 100;
};
