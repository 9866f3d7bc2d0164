// The main block: exit codes and their lines, the settings lines, stop requests, and one
// whole run on the simulated desktop stopped by the system's own stop request (the ways each
// system's requests reach the handler are tested in posix/ and windows/ kvm_console_test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvm_base.h"
#include "kvm_desktop.h"
#include "kvm_log_capture.h"
#include "kvm_main.h"
#include "kvm_options.h"
#include "kvm_session.h"
#include "kvm_sim_platform.h"
#include "kvm_test_net.h"
#include "kvm_test_system.h"
#include "kvm_wait.h"

namespace {

constexpr const char* kToken = "main-test-token-0123456789";

class MainBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    KvmResetSessionUnit();
    ResetDesktopFacade();
    KvmStopRequested().store(0);
    dir_ = std::filesystem::temp_directory_path() /
           ("kvm_main_test_" + std::to_string(KvmProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ResetDesktopFacade();
    KvmResetSessionUnit();
    KvmStopRequested().store(0);
    std::filesystem::remove_all(dir_);
  }

  int Run(std::vector<std::string> args) { return KvmMain(args); }
  std::vector<std::string> Lines() const { return log_.Lines(); }
  bool Logged(const std::string& line) const { return log_.Logged(line); }
  std::string File(const std::string& name, bool create) {
    const std::filesystem::path path = dir_ / name;
    if (create) std::ofstream(path) << "x";
    return path.string();
  }

  TKvmSimPlatform sim_;
  std::filesystem::path dir_;
  TKvmLogCapture log_;
};

TEST_F(MainBlock, EndsEarlyWithTheExitCodeAndTextOfEachFailedCheck) {
  const std::string cert = File("cert.pem", true);
  const std::string missing = File("missing.pem", false);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{"--port", "0"}, 2, "Error: --port must be between 1 and 65535"},
      {{}, 2, "Error: Token required: 16 to 256 ASCII characters without spaces."},
      {{"--token", kToken, "--backend", "x11"}, 2, "Error: Backend unavailable on this system"},
      {{"--token", kToken, "--monitor", "5"}, 3,
       "Capture unavailable: Monitor not found. Use --list-monitors."},
      {{"--token", kToken, "--tls-cert", missing}, 4, "TLS certificate file not found."},
      {{"--token", kToken, "--tls-cert", cert, "--tls-key", missing}, 4,
       "TLS key file not found."},
      {{"--token", kToken, "--tls-cert", cert, "--tls-key", dir_.string()}, 4,
       "TLS key file not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    ResetDesktopFacade();
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(Logged("Server running. Stop with Ctrl+C or SIGTERM (no stdin required)."));
  }
}

TEST_F(MainBlock, BadOptionsPrintTheErrorThenTheUsage) {
  EXPECT_EQ(Run({"--fps", "1001"}), 2);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error: --fps expects 0 (unlimited) or 1..1000");
  EXPECT_EQ(lines[1], UsageText());
}

TEST_F(MainBlock, HelpAndMonitorListEndWithSuccessBeforeAnyBanner) {
  EXPECT_EQ(Run({"--token", kToken, "-h", "--bogus"}), 0);
  EXPECT_EQ(Lines(), std::vector<std::string>{UsageText()});
  log_.Clear();
  EXPECT_EQ(Run({"--list-monitors"}), 0);
  EXPECT_FALSE(Lines().empty());
  for (const std::string& line : Lines()) EXPECT_EQ(line.rfind("Vimbrix v9 / ", 0), std::string::npos);
}

TEST_F(MainBlock, AServerThatCannotBeCreatedGivesExitCodeOne) {
  const std::string metrics = File("metrics.csv", true);
  EXPECT_EQ(Run({"--token", kToken, "--port", std::to_string(KvmFreeLoopbackPort()),
                 "--metrics-csv", metrics}),
            1);
  EXPECT_TRUE(Logged("Error Exception: Metrics file already exists: " + metrics));
  EXPECT_FALSE(Logged("Stopping server..."));
}

TEST_F(MainBlock, AllInterfacesWrittenWithLeadingZerosAreWarnedAboutToo) {
  // The existing metrics file stops the start after the warning, before any listener.
  const std::string metrics = File("metrics.csv", true);
  EXPECT_EQ(Run({"--token", kToken, "--port", std::to_string(KvmFreeLoopbackPort()), "--listen",
                 "000.000.000.000", "--allow-insecure", "--metrics-csv", metrics}),
            1);
  EXPECT_TRUE(Logged("WARNING: listening on all network interfaces."));
}

TEST_F(MainBlock, RunsUntilTheSystemAsksToStop) {
  const uint16_t port = KvmFreeLoopbackPort();
  const std::string metrics = (dir_ / "run.csv").string();
  std::future<int> run = std::async(std::launch::async, [&] {
    return Run({"--token", kToken, "--port", std::to_string(port), "--listen", "0.0.0.0",
                "--allow-insecure", "--metrics-csv", metrics});
  });
  EXPECT_TRUE(KvmWaitUntil(
      [&] { return Logged("Server running. Stop with Ctrl+C or SIGTERM (no stdin required)."); }));
  ASSERT_TRUE(KvmLoopbackAccepts(port));
  ASSERT_TRUE(KvmSendStopRequest());
  const bool stopped = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!stopped) {
    KvmStopRequested().store(1);
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The run holds this test's objects, so the test cannot leave it behind: how far it got
      // and where its threads wait are shown, and the program ends here, not at CTest's
      // time-out.
      std::string text;
      for (const std::string& line : Lines()) text += "  " + line + "\n";
      std::fprintf(stderr, "The run did not end after the stop request. Its lines:\n%s",
                   text.c_str());
      std::fflush(stderr);
      KvmPrintThreadStacks();
      std::_Exit(1);
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(run.get(), 0);

  const std::vector<std::string> lines = Lines();
  auto at = [&](const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_EQ(lines[0].rfind("Vimbrix v9 / ", 0), 0u);
  EXPECT_EQ(lines[1], "Build : autonome: TurboJPEG integre; DXGI integre; codec JPEG uniquement; "
                      "dynamic system libraries");
  EXPECT_EQ(lines[2], "Desktop backend: Windows automatic DXGI / GDI fallback");
  const int warning = at("WARNING: listening on all network interfaces.");
  const int listening = at("Listening: ws://0.0.0.0:" + std::to_string(port) +
                           "/kvm ; protocole vimbrix9");
  const int running = at("Server running. Stop with Ctrl+C or SIGTERM (no stdin required).");
  const int stopping = at("Stopping server...");
  EXPECT_GE(warning, 0);
  EXPECT_LT(warning, listening);
  EXPECT_LT(listening, running);
  EXPECT_LT(running, stopping);
  for (const std::string& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos);
  // The metrics writer wrote its header and the last row at shutdown.
  std::ifstream in(metrics);
  std::string header, row;
  std::getline(in, header);
  EXPECT_EQ(header.rfind("elapsed_ms,capture_calls,", 0), 0u);
  EXPECT_TRUE(static_cast<bool>(std::getline(in, row)));
}

TEST(ConsoleEvents, OnlyTheFiveStopEventsAreHandled) {
  const struct {
    uint32_t event;
    bool handled;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false},
               {5, true}, {6, true}, {7, false}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    KvmStopRequested().store(0);
    EXPECT_EQ(ConsoleCtrlHandler(c.event), c.handled);
    EXPECT_EQ(KvmStopRequested().load(), c.handled ? 1 : 0);
  }
  KvmStopRequested().store(0);
}

TEST(SettingsLines, FollowTheOptions) {
  TKvmServerOptions o;
  EXPECT_EQ(SettingsLines(o, "127.0.0.1:7900"),
            (std::vector<std::string>{
                "Listening: ws://127.0.0.1:7900/kvm ; protocole vimbrix9",
                "Diffusion JPEG/H264 selon codec negocie ; 3 requested frames/s; JPEG quality 65",
                "Resolution: NATIVE (multi-monitor desktop, no forced scaling)",
                "Dimension safety limits: 32768 per side; 67108864 pixels ; JPEG 4:4:4",
                "Adaptive mode: OFF",
                "Mouse + keyboard: DISABLED",
                "SECURITY: ws:// is unencrypted; use SSH/VPN, not direct Internet exposure.",
                "Requested encoder: turbojpeg; session guard: strict",
                "Token configured; value not displayed.",
            }));

  o.TlsCert = "c.p12";
  o.Fps = 0;
  o.Quality = 80;
  o.MaxWidth = 1920;
  o.Adaptive = true;
  o.Control = true;
  o.SessionPolicy = "backend";
  o.ViewToken = "view-token-0123456789";
  EXPECT_EQ(SettingsLines(o, "0.0.0.0:443"),
            (std::vector<std::string>{
                "Listening: wss://0.0.0.0:443/kvm ; protocole vimbrix9",
                "JPEG streaming: unlimited frame rate (capture/CPU/ACK); JPEG quality 80",
                "Resolution: limites explicites 1920x32768",
                "Dimension safety limits: 32768 per side; 67108864 pixels ; JPEG 4:4:4",
                "Adaptive mode: ON (reduce resolution/quality if ACKs are slow)",
                "Mouse + keyboard: ENABLED",
                "TLS enabled: verify the certificate with --tls [--tls-ca] on the client.",
                "Requested encoder: turbojpeg; session guard: backend",
                "WARNING: unknown session state accepted; protection is limited to backend checks.",
                "Token configured; value not displayed.",
                "Separate view-only token: ENABLED",
            }));
}

}  // namespace
