// Loopback throughput of the transport: 64 KiB binary frames queued by the server with
// QueueConnectionFrames and read by a Beast client, over ws:// and wss://, against the
// baseline of a plain TCP socket carrying the same 64 KiB chunks in the same run.
// Compare bytes_per_second: ws:// should reach at least 0.7x plain TCP (wss:// has no goal:
// TLS records of 16 KiB, each encrypted and written on its own).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "kvm_transport.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kFrame = 64 * 1024;
constexpr size_t kFramesPerCall = 8;

const TKvmPacket& Payload() {
  static const TKvmPacket packet = MakePacket(TKvmBytes(kFrame, '\x5a'));
  return packet;
}

// A self-signed certificate and key written as PEM files, for the wss:// server.
struct TestCertificate {
  std::filesystem::path dir, cert, key;
  TestCertificate() {
    dir = std::filesystem::temp_directory_path() /
          ("kvm-bench-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "wb");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "wb");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
};

// The transport with one connected client and a thread that keeps its queue full. A
// connection runs from its accepted upgrade on, so queueing starts once the client has the
// 101 (Start), and every status but full or busy ends the feed.
class TransportFeed {
 public:
  explicit TransportFeed(const TestCertificate* tls) {
    TKvmTransportSettings s;
    s.Port = 0;
    if (tls) {
      s.TlsCertFile = tls->cert.string();
      s.TlsKeyFile = tls->key.string();
    }
    TKvmTransportEvents ev;
    ev.OnUpgrade = [this](uint64_t id, const std::string&, const std::string&) {
      id_.store(id);
      return 200;
    };
    server_ = std::make_unique<TKvmWebSocketServer>(s, ev);
  }
  ~TransportFeed() {
    stop_.store(true);
    if (producer_.joinable()) producer_.join();
    server_->Stop();
  }
  uint16_t Port() const { return server_->Port(); }

  void Start() {
    producer_ = std::thread([this] {
      const uint64_t id = id_.load();
      const TKvmWsFrames frames(kFramesPerCall, TKvmWsFrame::Binary(Payload()));
      while (!stop_.load(std::memory_order_relaxed)) {
        const TKvmSendStatus st = server_->QueueConnectionFrames(frames, id);
        if (st == SendQueued || st == SendBusy) continue;  // busy: the writer is taking
        if (st != SendOverLimit) return;  // gone: the client's read reports the end
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // full: let it drain
      }
    });
  }

 private:
  std::unique_ptr<TKvmWebSocketServer> server_;
  std::atomic<uint64_t> id_{0};
  std::atomic<bool> stop_{false};
  std::thread producer_;
};

template <class Ws>
void ReadFrames(benchmark::State& state, Ws& ws) {
  beast::flat_buffer buffer;
  buffer.reserve(2 * kFrame);
  for (auto _ : state) {
    boost::system::error_code ec;
    const size_t n = ws.read(buffer, ec);
    if (ec || n != kFrame || !ws.got_binary()) {
      state.SkipWithError(ec ? ec.message().c_str() : "unexpected frame");
      break;
    }
    buffer.consume(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}

void BM_TransportLoopback_PlainTcp(benchmark::State& state) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<bool> stop{false};
  std::thread server([&] {
    tcp::socket s = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    boost::system::error_code ec;
    while (!stop.load(std::memory_order_relaxed) && !ec)
      for (size_t i = 0; i < kFramesPerCall && !ec; ++i)
        asio::write(s, asio::buffer(Payload()->data(), kFrame), ec);
  });
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  std::vector<char> buffer(kFrame);
  for (auto _ : state) asio::read(client, asio::buffer(buffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
  stop.store(true);
  client.close();
  server.join();
}

void BM_TransportLoopback_Ws(benchmark::State& state) {
  TransportFeed feed(nullptr);
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), feed.Port()));
  ws.read_message_max(KvmMaxIncomingPayload);
  ws.handshake("127.0.0.1", "/kvm");
  feed.Start();
  ReadFrames(state, ws);
  beast::get_lowest_layer(ws).close();
}

void BM_TransportLoopback_Wss(benchmark::State& state) {
  static TestCertificate certificate;
  TransportFeed feed(&certificate);
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), feed.Port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.read_message_max(KvmMaxIncomingPayload);
  ws.handshake("127.0.0.1", "/kvm");
  feed.Start();
  ReadFrames(state, ws);
  beast::get_lowest_layer(ws).close();
}

}  // namespace

BENCHMARK(BM_TransportLoopback_PlainTcp)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransportLoopback_Ws)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TransportLoopback_Wss)->UseRealTime()->MinTime(1.0);
