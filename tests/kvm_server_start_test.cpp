// The program's server as a whole: start-up order and its failures, a viewer over the real
// listener, and shutdown, on the simulated desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvm_capture_thread.h"
#include "kvm_codec.h"
#include "kvm_desktop.h"
#include "kvm_log_capture.h"
#include "kvm_encode_thread.h"
#include "kvm_server.h"
#include "kvm_server_start.h"
#include "kvm_session.h"
#include "kvm_sim_platform.h"
#include "kvm_test_messages.h"
#include "kvm_test_net.h"
#include "kvm_test_system.h"
#include "kvm_wait.h"
#include "kvm_ws_test_client.h"

namespace {

constexpr const char* kToken = "start-test-token-0123456789";

// A viewer over a real WebSocket connection.
class Viewer {
 public:
  explicit Viewer(uint16_t port) : client_(port) {
    // The first batch waits for a whole first frame, which takes seconds under
    // ThreadSanitizer on a loaded machine.
    client_.SetReadTimeout(30);
    EXPECT_NE(client_.Upgrade("kvm").find(" 101 "), std::string::npos);
  }
  void Text(const std::string& text) { client_.SendFrame(1, text); }
  void Binary(const std::string& bytes) { client_.SendFrame(2, bytes); }
  // Reads until a binary message that begins with `tag`; false when the connection ends.
  bool WaitBinary(char tag) {
    uint8_t opcode;
    std::string m;
    while (client_.ReadFrame(opcode, m)) {
      if (opcode == 2 && !m.empty() && m[0] == tag) return true;
    }
    return false;
  }
  // The next text message, skipping binary ones; empty when the connection ends first.
  std::string NextText() {
    uint8_t opcode;
    std::string m;
    while (client_.ReadFrame(opcode, m)) {
      if (opcode == 1) return m;
    }
    return {};
  }

 private:
  TKvmWsTestClient client_;
};

class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    KvmResetSessionUnit();
    ResetDesktopFacade();
    options_.Token = kToken;
    options_.Control = true;
    options_.Port = KvmFreeLoopbackPort();
    std::string err;
    ASSERT_TRUE(ConfigureBackend(options_, err)) << err;
    ASSERT_TRUE(CheckCaptureAvailable(err)) << err;
    ASSERT_TRUE(SelectCaptureMonitor(0, err)) << err;
    // A sanitizer's runtime starts a helper thread with the first thread of the process;
    // let it exist before counting.
    std::thread([] {}).join();
    threadsBefore_ = KvmThreadCount();
  }
  void TearDown() override {
    ResetDesktopFacade();
    KvmResetSessionUnit();
  }

  std::vector<std::string> Lines() const { return log_.Lines(); }
  bool Logged(const std::string& line) const { return log_.Logged(line); }
  // Construction must fail with `message`, leaving no thread and no listener behind.
  void ExpectStartFails(const std::string& message) {
    try {
      TKvmServer server(options_, false);
      ADD_FAILURE() << "the server started";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(KvmThreadCount(), threadsBefore_);
  }

  TKvmSimPlatform sim_;
  TKvmServerOptions options_;
  int threadsBefore_ = 0;
  TKvmLogCapture log_;
};

TEST(ServerStartSettings, ListenTextAndListenerSettingsFollowTheOptions) {
  TKvmServerOptions o;
  o.Listen = "10.1.2.3";
  o.Port = 7901;
  EXPECT_EQ(KvmListenText(o), "10.1.2.3:7901");

  TKvmTransportSettings plain = KvmTransportSettingsFor(o, "pw");
  EXPECT_EQ(plain.Address, "10.1.2.3");
  EXPECT_EQ(plain.Port, 7901);
  EXPECT_EQ(plain.Path, "kvm");
  EXPECT_EQ(plain.Subprotocol, "vimbrix9");
  EXPECT_TRUE(plain.TlsCertFile.empty());
  EXPECT_TRUE(plain.TlsPassword.empty()) << "no password travels without a certificate";

  o.TlsCert = "server.p12";
  o.TlsKey = "server.key";
  TKvmTransportSettings tls = KvmTransportSettingsFor(o, "pw");
  EXPECT_EQ(tls.TlsCertFile, "server.p12");
  EXPECT_EQ(tls.TlsKeyFile, "server.key");
  EXPECT_EQ(tls.TlsPassword, "pw");
  EXPECT_EQ(tls.HandshakeTimeoutMs, 30000u);
  EXPECT_EQ(tls.IdlePingMs, 20000u);
}

TEST_F(ServerStart, RunsEveryWorkerAndListensUntilDestroyed) {
  auto server = std::make_unique<TKvmServer>(options_, false);
  EXPECT_NE(server->WsServer, nullptr);
  EXPECT_NE(server->ClipboardWorker, nullptr);
  EXPECT_NE(server->EncodeThread, nullptr);
  EXPECT_NE(server->CaptureThread, nullptr);
  EXPECT_GT(KvmThreadCount(), threadsBefore_);
  EXPECT_TRUE(KvmLoopbackAccepts(options_.Port));

  server.reset();
  EXPECT_FALSE(KvmLoopbackAccepts(options_.Port));
  EXPECT_EQ(KvmThreadCount(), threadsBefore_);
}

TEST_F(ServerStart, AListenAddressWithLeadingZerosIsBoundAsItsNumbers) {
  options_.Listen = "127.000.000.001";
  TKvmServer server(options_, false);
  EXPECT_TRUE(KvmLoopbackAccepts(options_.Port));
}

// A viewer that connects and authenticates while the server is still starting wakes the
// workers from a connection thread; ThreadSanitizer watches that hand-over.
TEST_F(ServerStart, AViewerConnectingDuringStartUpIsServed) {
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    options_.Port = KvmFreeLoopbackPort();
    std::string answer;
    std::thread viewer([&] {
      // Connects the moment the server listens: only yields between two attempts.
      std::unique_ptr<TKvmWsTestClient> client;
      const bool connected = KvmWaitUntil(
          [&] {
            client.reset();  // a socket connected to itself holds the port: closed first
            client = std::make_unique<TKvmWsTestClient>(options_.Port);
            return client->connected() && !client->SelfConnected();
          },
          KvmWaitLimit, std::chrono::milliseconds(0));
      if (!connected || client->Upgrade("kvm").find(" 101 ") == std::string::npos) return;
      client->SendFrame(1, std::string("AUTH ") + kToken + " jpeg");
      uint8_t opcode;
      std::string m;
      while (client->ReadFrame(opcode, m)) {
        if (opcode == 1) {
          answer = m;
          return;
        }
      }
    });
    {
      TKvmServer server(options_, false);
      viewer.join();
    }
    EXPECT_EQ(answer, "OK CTRL");
  }
}

TEST_F(ServerStart, AnH264EncoderOtherThanAutoIsRefusedWithTheCodecsReason) {
  std::string reason;
  ASSERT_FALSE(H264Available(reason));
  options_.Encoder = "h264_nvenc";
  ExpectStartFails(reason);
  EXPECT_FALSE(KvmLoopbackAccepts(options_.Port));
}

TEST_F(ServerStart, AutoEncoderFallsBackToJpegWithOneCodecLine) {
  std::string reason;
  ASSERT_FALSE(H264Available(reason));
  options_.Encoder = "auto";
  TKvmServer server(options_, false);
  EXPECT_FALSE(server.UseH264);
  EXPECT_TRUE(Logged("[codec] " + reason + " ; TurboJPEG uniquement"));
  EXPECT_TRUE(KvmLoopbackAccepts(options_.Port));
}

TEST_F(ServerStart, APortInUseFailsWithoutStartingAnyWorker) {
  TKvmPortHolder busy(options_.Port);
  ASSERT_TRUE(busy.Listening());
  try {
    TKvmServer server(options_, false);
    ADD_FAILURE() << "the server started on a busy port";
  } catch (const Exception&) {
  }
  EXPECT_EQ(KvmThreadCount(), threadsBefore_);
}

TEST_F(ServerStart, AnExistingMetricsFileFailsBeforeAnyListenerAndStaysUntouched) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kvm_start_metrics_" + std::to_string(KvmProcessId()));
  { std::ofstream(file) << "keep"; }
  options_.MetricsCsv = file.string();
  ExpectStartFails("Metrics file already exists: " + file.string());
  EXPECT_FALSE(KvmLoopbackAccepts(options_.Port));
  std::string content;
  {
    std::ifstream in(file);  // closed before the removal: Windows keeps an open file
    std::getline(in, content);
  }
  EXPECT_EQ(content, "keep");
  std::filesystem::remove(file);
}

TEST_F(ServerStart, StoppingReleasesWhatTheControllingViewerHolds) {
  auto server = std::make_unique<TKvmServer>(options_, false);
  Viewer viewer(options_.Port);
  viewer.Text(std::string("AUTH ") + kToken + " jpeg");
  ASSERT_EQ(viewer.NextText(), "OK CTRL");
  // Control is granted once capture works: the first batch shows it does.
  ASSERT_TRUE(viewer.WaitBinary('B'));
  viewer.Binary("G");
  ASSERT_EQ(viewer.NextText(), "CTRL GRANTED");
  viewer.Binary(KeyMsg(true, 0x41));
  viewer.Binary(MouseMsg(1, 1, 100, 100));
  KvmWaitUntil([&] { return sim_.input.KeyDown(0x41) && sim_.input.ButtonDown(1); });
  ASSERT_TRUE(sim_.input.KeyDown(0x41));
  ASSERT_TRUE(sim_.input.ButtonDown(1));

  server.reset();
  EXPECT_FALSE(sim_.input.KeyDown(0x41));
  EXPECT_FALSE(sim_.input.ButtonDown(1));
  EXPECT_EQ(KvmThreadCount(), threadsBefore_);
}

}  // namespace
