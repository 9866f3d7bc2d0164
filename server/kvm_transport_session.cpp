// kvm_transport_session: one connection, from the accepted socket to its end.
//
// A session is owned by its pending operations (shared_from_this) and, while it is open, by
// the connection list. Everything it does runs on its own strand: the TLS handshake, the
// upgrade request, the callbacks, the reads and the one write in flight. Other threads
// reach it only through its queue (TKvmConnectionEntry) and through Abort(), which posts to
// the strand. The socket is closed only when the session is destroyed, once no operation
// can still use it, so a descriptor is never reused under a pending operation.
//
// Writing. Beast reads the frames; the session writes them. Its writer takes every frame
// pending on the queue at once and sends them, each framed by a header of its own, in one
// gathered write on the network stream (through TLS for wss://): one write, one completion
// per batch instead of one per frame. The few frames Beast writes itself (pongs, pings, the
// close frame) go through the write gate (kvm_transport_gate.h), which hands them to the
// writer to send between two batches.
//
// Bounds against a peer that stops reading or floods: a write that moves no byte for
// WriteTimeoutMs ends the connection; the gate holds at most KvmMaxControlBytes; pings and
// pongs beyond their rate end the connection. A connection is condemned the moment it is
// aborted or closed: no frame of it reaches the server afterwards, even one already read.
//
// Two ways to end a connection from outside. Abort: the socket is reset at once, whatever
// is queued. Close after the queue: nothing more is queued, the writer sends what was, then
// Beast sends a close frame (1008) and runs the closing handshake; the read loop goes on,
// dropping what it reads, until the peer's close frame, the end of the stream or the
// handshake time-out ends it. A write that stalls meanwhile still ends it at the write
// time-out. An abort overrides a close in progress.
//
// Life: [TLS handshake] -> read the upgrade request -> OnUpgrade -> 101 (or a refusal) ->
// read loop + writer -> Finish (OnDisconnect once, if OnUpgrade accepted) -> destroyed.
#if defined(__GNUC__) && !defined(__clang__)
// Asio orders its handler memory with std::atomic_thread_fence, which GCC flags under
// ThreadSanitizer; the fences are correct, only invisible to the sanitizer.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "kvm_transport_gate.h"
#include "kvm_transport_net.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using TPlainWs = websocket::stream<TKvmWriteGate<beast::tcp_stream>>;
using TTlsWs = websocket::stream<TKvmWriteGate<beast::ssl_stream<beast::tcp_stream>>>;

// The largest upgrade request header we read; browsers send well under 4 KiB.
constexpr uint32_t kMaxRequestHeader = 8192;

// Errors that are how connections normally end; fail() reports only the others.
bool RoutineError(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == websocket::error::closed ||
         ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
         ec == websocket::error::message_too_big;
}

// The longest header of a server frame: unmasked, 8-byte length.
constexpr size_t kMaxFrameHeader = 10;

// Writes the header of one final, unmasked frame (server to client) at `out`; returns its
// length: 2, 4 or 10 bytes.
size_t PutFrameHeader(uint8_t* out, TKvmWsOpcode opcode, uint64_t length) {
  out[0] = static_cast<uint8_t>(0x80 | opcode);  // FIN
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (8 * (7 - i)));
  return 10;
}

// The comma-separated tokens of a header such as Sec-WebSocket-Protocol.
bool ListsToken(beast::string_view list, beast::string_view token) {
  for (auto const& item : http::token_list(list))
    if (beast::iequals(item, token)) return true;
  return false;
}

template <class Ws>
class TSession final : public TKvmConnectionEntry,
                       public std::enable_shared_from_this<TSession<Ws>> {
 public:
  template <class... Args>
  TSession(TKvmTransportCore& core, uint64_t id, std::string address, Args&&... streamArgs)
      : TKvmConnectionEntry(id),
        core_(core),
        address_(std::move(address)),
        ws_(std::forward<Args>(streamArgs)...),
        writeTimer_(ws_.get_executor()),
        pingTokens_(core.settings.PingBurst),
        pingRefill_(std::chrono::steady_clock::now()) {
    core_.sessions.fetch_add(1);
    Gate().SetWake([this] { DoWrite(); });
    Gate().SetOverflow([this] {
      Report("over " + std::to_string(KvmMaxControlBytes) + " bytes of control frames waiting");
      Shutdown(true);
    });
  }
  ~TSession() override {
    // Closed here rather than by the socket's own destructor, which turns a zero linger off
    // again before it closes (on Windows the close is then graceful): an aborted connection
    // must end with a reset on every system.
    error_code ignored;
    Tcp().socket().close(ignored);
    core_.sessions.fetch_sub(1);
  }

  void Start() {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->DoHandshake(); });
  }

  void Abort() override {
    ending_.store(kAborted, std::memory_order_release);
    SetState(TState::Close);  // nothing more is queued to it
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->OnAbort(); });
  }

  void CloseAfterQueued() override {
    uint8_t running = kRunning;
    if (!ending_.compare_exchange_strong(running, kClosing, std::memory_order_acq_rel))
      return;  // already closing or aborted
    SetState(TState::Close);
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this()] { self->OnCloseAfterQueued(); });
  }

 protected:
  void WakeWriter() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->DoWrite(); });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Ws, TPlainWs>;

  std::chrono::milliseconds Ms(uint32_t ms) const { return std::chrono::milliseconds(ms); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(ws_); }
  auto& Gate() { return ws_.next_layer(); }
  // The network stream under the gate: TCP, or TLS over TCP.
  auto& Net() { return ws_.next_layer().next_layer(); }

  // ---- TLS handshake and upgrade request ----

  void DoHandshake() {
    Tcp().expires_after(Ms(core_.settings.HandshakeTimeoutMs));
    if constexpr (kTls) {
      Net().async_handshake(
          asio::ssl::stream_base::server,
          [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    } else {
      DoReadRequest();
    }
  }

  void OnHandshake(error_code ec) {
    if (ec) {
      Fail(ec, "TLS handshake");
      return Finish();
    }
    DoReadRequest();
  }

  void DoReadRequest() {
    if (closing_) return Finish();
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(0);
    http::async_read(Net(), buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) {
                       self->OnReadRequest(ec);
                     });
  }

  void OnReadRequest(error_code ec) {
    if (ec) {
      Fail(ec, "upgrade request");
      return Finish();
    }
    if (Condemned()) return Condemn();
    request_ = parser_->release();
    parser_.reset();
    const auto& req = request_;

    // What makes a WebSocket upgrade at all; the server's callback sees only those.
    if (!websocket::is_upgrade(req) || req[http::field::sec_websocket_key].empty() ||
        req[http::field::sec_websocket_key].size() > 24)
      return Refuse(400);
    if (req[http::field::sec_websocket_version] != "13") return Refuse(426);
    // Matched by the subprotocols the viewer offers, or by the path when it offers none.
    beast::string_view target = req.target();
    if (!target.empty() && target.front() == '/') target.remove_prefix(1);
    const beast::string_view offered = req[http::field::sec_websocket_protocol];
    const bool offers = !offered.empty();
    if (offers && !ListsToken(offered, core_.settings.Subprotocol)) return Refuse(400);
    if (!offers && target != core_.settings.Path) return Refuse(404);

    int status = 200;
    if (core_.events.OnUpgrade) {
      try {
        status = core_.events.OnUpgrade(Id(), std::string(target), address_);
      } catch (const std::exception& e) {
        Report(std::string("upgrade callback ") + ExceptionClassName(e) + ": " + e.what());
        status = 500;
      }
    }
    if (status != 200) return Refuse(status < 300 || status > 599 ? 500 : status);

    accepted_ = true;  // from here on OnDisconnect is owed, whatever happens
    Tcp().expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = Ms(core_.settings.HandshakeTimeoutMs);
    timeouts.idle_timeout = Ms(core_.settings.IdlePingMs) * 2;  // ping at half of it
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    const std::string protocol = offers ? core_.settings.Subprotocol : std::string();
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      res.set(http::field::server, "Vimbrix");
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    // The close frame is reported as it arrives, not after the closing handshake (which
    // waits for the peer to close its side, up to the handshake time-out).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        if (!Condemned()) Notify(core_.events.OnCloseFrame);
        return;
      }
      if (!TakePingToken()) {
        // Beast's pong then fails in the closed gate, and the read with it.
        Report("too many pings");
        Shutdown(true);
      }
    });
    ws_.read_message_max(KvmMaxIncomingPayload);
    // Frames may be queued from now on: the writer holds them until the 101 is on its way,
    // so a client that has the 101 can be sent frames at once.
    if (!StartRunning()) return Condemn();  // aborted meanwhile
    ws_.async_accept(req, [self = this->shared_from_this()](error_code e) { self->OnAccept(e); });
  }

  void Refuse(int status) {
    response_.emplace(static_cast<http::status>(status), request_.version());
    response_->set(http::field::server, "Vimbrix");
    response_->set(http::field::connection, "close");
    if (status == 426) response_->set(http::field::sec_websocket_version, "13");
    response_->prepare_payload();
    response_->keep_alive(false);
    http::async_write(Net(), *response_,
                      [self = this->shared_from_this()](error_code, size_t) { self->Finish(); });
  }

  void OnAccept(error_code ec) {
    if (ec) {
      Fail(ec, "upgrade");
      return Finish();
    }
    if (closing_) return Finish();
    core_.EndHandshake(Id());
    request_ = {};
    buffer_.clear();
    Gate().StartFrames();  // the 101 is in the gate, ahead of any frame
    DoRead();
    DoWrite();
  }

  // ---- the read loop ----

  void DoRead() {
    if (Aborted()) return Condemn();
    if (closing_) return Finish();
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(error_code ec, size_t n) {
    if (ec == websocket::error::closed) return Finish();  // OnCloseFrame already ran
    if (ec == websocket::error::bad_frame_payload && !closing_ && !Condemned()) {
      // Beast has failed the connection (1007): the server counts the invalid message.
      Fail(ec, "read");
      Notify(core_.events.OnInvalidText);
      return Finish();
    }
    if (ec) {
      Fail(ec, "read");
      return Finish();
    }
    if (closing_) return Finish();
    if (Condemned()) {
      // A frame read after the abort or close is dropped. A closing connection reads on:
      // the peer's close frame arrives through this loop.
      if (Aborted()) return Condemn();
      buffer_.consume(n);
      return DoRead();
    }
    const TKvmWsOpcode opcode = ws_.got_text() ? focText : focBinary;
    const TKvmBytes payload = beast::buffers_to_string(buffer_.data());
    buffer_.consume(n);
    if (buffer_.capacity() > (1u << 20)) buffer_.shrink_to_fit();  // after a large message
    if (core_.events.OnFrame) {
      try {
        core_.events.OnFrame(Id(), opcode, payload);
      } catch (const std::exception& e) {
        Report(std::string("frame callback ") + ExceptionClassName(e) + ": " + e.what());
        Shutdown(true);
      }
    }
    DoRead();
  }

  // ---- the writer: one gathered write in flight ----

  // Sends what Beast handed to the gate, then every frame pending on the queue, all in one
  // gathered write. Nothing is taken from the queue before the 101 answer, nor once Beast
  // has sent a close frame.
  void DoWrite() {
    if (closing_ || writing_) return;
    bool any = Gate().TakeControl(control_);
    if (Gate().FramesStarted() && !Gate().CloseSent() && TakePending(batch_))
      any = true;
    else
      batch_.clear();
    if (!any) {
      if (draining_) StartClose();
      return;
    }

    buffers_.clear();
    if (!control_.empty()) buffers_.emplace_back(control_.data(), control_.size());
    headers_.resize(batch_.size() * kMaxFrameHeader);  // never moves while a write is in flight
    uint8_t* header = headers_.data();
    for (const TKvmWsFrame& f : batch_) {
      const size_t n = PutFrameHeader(header, f.Opcode, f.Payload->size());
      buffers_.emplace_back(header, n);
      header += n;
      if (!f.Payload->empty()) buffers_.emplace_back(f.Payload->data(), f.Payload->size());
    }
    writing_ = true;
    Gate().BeginWrite();
    lastProgress_ = std::chrono::steady_clock::now();
    ArmWriteTimer(Ms(core_.settings.WriteTimeoutMs));
    // The completion condition runs after every partial write: the progress the timer sees.
    asio::async_write(
        Net(), std::span<const asio::const_buffer>(buffers_),
        [this](const error_code& ec, size_t) -> size_t {
          lastProgress_ = std::chrono::steady_clock::now();
          return ec ? 0 : 65536;
        },
        [self = this->shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  // One timer while writes are in flight: it fires a time-out after the last progress.
  void ArmWriteTimer(std::chrono::steady_clock::duration after) {
    if (timerArmed_ || closing_) return;
    timerArmed_ = true;
    writeTimer_.expires_after(after);
    writeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->OnWriteTimer(ec);
    });
  }

  void OnWriteTimer(error_code ec) {
    timerArmed_ = false;
    if (ec || closing_ || !writing_) return;  // the next write arms it again
    const auto timeout = Ms(core_.settings.WriteTimeoutMs);
    const auto idle = std::chrono::steady_clock::now() - lastProgress_;
    if (idle < timeout) return ArmWriteTimer(timeout - idle);
    Report("no write progress for " + std::to_string(core_.settings.WriteTimeoutMs) + " ms");
    Shutdown(true);
  }

  // The peer's pings and pongs: a bucket of PingBurst, refilled at PingsPerSecond.
  bool TakePingToken() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - pingRefill_).count();
    pingRefill_ = now;
    const double burst = core_.settings.PingBurst;
    pingTokens_ = std::min(burst, pingTokens_ + seconds * core_.settings.PingsPerSecond);
    if (pingTokens_ < 1) return false;
    pingTokens_ -= 1;
    return true;
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    Gate().EndWrite();
    if (ec) return Fail(ec, "write");  // ends the read too, and the read path finishes
    DoWrite();  // takes what was queued meanwhile; the sent batch is released then
  }

  // ---- ending ----

  // Stops all I/O of the connection: no new operation starts, the pending ones complete
  // with operation_aborted. An abortive shutdown also sets a zero linger, so the close
  // that the destructor makes is a reset. Strand only.
  void Shutdown(bool abortive) {
    error_code ignored;
    if (abortive) Tcp().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    if (closing_) return;
    closing_ = true;
    SetState(TState::Close);
    Gate().Close();
    Tcp().cancel();
    writeTimer_.cancel();
  }

  void OnAbort() {
    if (finished_) return;
    Shutdown(true);
  }

  void OnCloseAfterQueued() {
    if (finished_ || closing_ || Aborted()) return;
    // Before the 101 went out nothing queued can be sent: end as an abort does.
    if (!Gate().FramesStarted()) return Shutdown(true);
    draining_ = true;
    DoWrite();  // starts the close at once when nothing is pending
  }

  // Everything queued before the close went out: Beast sends the close frame through the
  // gate and waits for the peer's, within the handshake time-out. Its completion needs no
  // action: the read loop ends with the connection.
  void StartClose() {
    if (closeStarted_ || Gate().CloseSent()) return;
    closeStarted_ = true;
    ws_.async_close(websocket::close_code::policy_error,
                    [self = this->shared_from_this()](error_code) {});
  }

  // Aborted from elsewhere, noticed before the abort itself ran here: end as it would.
  void Condemn() {
    Shutdown(true);
    Finish();
  }

  // The one place that reports errors (normal ends are not reported); stops all I/O.
  void Fail(error_code ec, const char* what) {
    if (!RoutineError(ec) && !closing_) Report(std::string(what) + ": " + ec.message());
    Shutdown(false);
  }

  // The end of the connection, once: OnDisconnect when it was accepted, then it leaves the
  // list. The socket closes when the last pending operation lets go of the session.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    Shutdown(false);
    core_.EndHandshake(Id());
    if (accepted_) Notify(core_.events.OnDisconnect);
    core_.connections.Remove(Id());
  }

  void Notify(const std::function<void(uint64_t)>& callback) {
    if (!callback) return;
    try {
      callback(Id());
    } catch (const std::exception& e) {
      Report(std::string("callback ") + ExceptionClassName(e) + ": " + e.what());
    }
  }

  // Lines about a connection that never became a viewer are limited: a peer can open and
  // fail connections as fast as it likes.
  void Report(const std::string& text) {
    const std::string line =
        "[ws] Connection " + std::to_string(static_cast<int64_t>(Id())) + ": " + text;
    if (accepted_)
      KvmLog(line);
    else
      core_.LogLimited(core_.pendingErrors, line);
  }

  // Ended from outside (no frame reaches the server any more), and whether by an abort.
  bool Condemned() const { return ending_.load(std::memory_order_acquire) != kRunning; }
  bool Aborted() const { return ending_.load(std::memory_order_acquire) == kAborted; }

  TKvmTransportCore& core_;
  const std::string address_;  // the peer's, dotted
  Ws ws_;
  // How the connection was ended from outside: set by any thread, at once.
  static constexpr uint8_t kRunning = 0, kClosing = 1, kAborted = 2;
  std::atomic<uint8_t> ending_{kRunning};
  // Strand only.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> request_;
  std::optional<http::response<http::empty_body>> response_;
  // The writer's, reused from batch to batch.
  TKvmWsFrames batch_;                     // frames taken from the queue, being written
  std::string control_;                    // Beast's frames taken from the gate, being written
  std::vector<uint8_t> headers_;           // the frame headers of the batch
  std::vector<asio::const_buffer> buffers_;  // what the gathered write sends
  bool writing_ = false;
  asio::steady_timer writeTimer_;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point lastProgress_{};  // of the write in flight
  double pingTokens_;
  std::chrono::steady_clock::time_point pingRefill_;
  bool accepted_ = false;  // OnUpgrade said 200: OnDisconnect is owed
  bool closing_ = false;
  bool finished_ = false;
  bool draining_ = false;      // closing after the queue: the writer starts the close when idle
  bool closeStarted_ = false;  // Beast's close is under way
};

}  // namespace

std::vector<std::shared_ptr<TKvmConnectionEntry>> KvmStartSession(TKvmTransportCore& core,
                                                                  tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string address = socket.remote_endpoint(ignored).address().to_string();
  const uint64_t id = core.nextId.fetch_add(1);
  std::vector<std::shared_ptr<TKvmConnectionEntry>> dropped;
  if (core.tls) {
    auto s = std::make_shared<TSession<TTlsWs>>(core, id, address, std::move(socket), *core.tls);
    core.connections.Add(s);
    dropped = core.BeginHandshake(s, address);
    s->Start();
  } else {
    auto s = std::make_shared<TSession<TPlainWs>>(core, id, address, std::move(socket));
    core.connections.Add(s);
    dropped = core.BeginHandshake(s, address);
    s->Start();
  }
  return dropped;
}
