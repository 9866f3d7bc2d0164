// kvm_transport_net: the transport's network side, shared by its own .cpp files only.
// Never include this outside server/kvm_transport*.cpp: it pulls in Asio, Beast and OpenSSL.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvm_handshake_table.h"
#include "kvm_log_limiter.h"
#include "kvm_transport.h"

// Lines of one kind that a peer can cause at will (one per connection it opens and drops),
// through a TKvmLogLimiter on the steady clock. Any thread; lines are printed outside the lock.
class TKvmLimitedLine {
 public:
  // `burst` lines a period; `what` names the lines in the count of those left out.
  TKvmLimitedLine(uint32_t burst, uint64_t periodMs, std::string what);
  // Prints `line`, after the count of the lines left out in a period that has ended; or, over
  // the rate, counts it. True when it was left out.
  bool Log(const std::string& line);
  // Prints the count of the lines left out in a period that has ended, if any.
  void Flush();
  // When Flush will have a count to print (steady clock, ms), if lines were left out.
  std::optional<uint64_t> FlushDue() const;

 private:
  void PrintLeftOut(uint64_t count) const;

  const std::string what_;
  mutable std::mutex lock_;
  TKvmLogLimiter limiter_;  // lock_
};

// Milliseconds of the steady clock: the tick of the transport's limited lines.
uint64_t KvmSteadyMs();

// What the listener and every session share. Owned by TKvmWebSocketServer::Impl, which
// destroys its io_context (and with it any session still held by a handler) before this.
struct TKvmTransportCore {
  TKvmTransportSettings settings;  // TlsPassword is wiped once the TLS context is built
  TKvmTransportEvents events;
  TKvmConnectionList connections;
  std::unique_ptr<boost::asio::ssl::context> tls;  // null: plain ws://
  std::atomic<uint64_t> nextId{1};                 // connection ids: never 0, never reused
  std::atomic<size_t> sessions{0};                 // live session objects

  // Connections in their TLS handshake or upgrade request.
  mutable std::mutex handshakeLock;
  TKvmHandshakeTable handshakes;                                               // handshakeLock
  std::unordered_map<uint64_t, std::weak_ptr<TKvmConnectionEntry>> handshaking;  // handshakeLock

  // Sets the bounds of the connections in their handshake from the settings and the
  // process's descriptor limit (0: none known).
  void SetHandshakeBounds(uint64_t descriptorLimit);
  // Records `entry`, from `address`, as handshaking. Returns the connections that gave way
  // to it (kvm_handshake_table.h), which the caller aborts; each drop is logged (limited).
  std::vector<std::shared_ptr<TKvmConnectionEntry>> BeginHandshake(
      const std::shared_ptr<TKvmConnectionEntry>& entry, const std::string& address);
  // The handshake of `id` is over (upgrade answered, refused or failed). Idempotent.
  void EndHandshake(uint64_t id);
  size_t HandshakeCount() const;
  size_t HandshakeLimit() const;

  // The lines a peer can cause without ever becoming a viewer: at most the first few of
  // each kind every 10 s, then the count of those left out.
  TKvmLimitedLine acceptFailures{1, 10000, "accept failures"};
  TKvmLimitedLine handshakeDrops{1, 10000, "connections dropped in their handshake"};
  TKvmLimitedLine pendingErrors{10, 10000, "errors of connections that did not become viewers"};
  // Set by the server before the first connection: a line was left out, the counts are to
  // be printed once their period ends. Any thread.
  std::function<void()> leftOut;
  void LogLimited(TKvmLimitedLine& kind, const std::string& line) {
    if (kind.Log(line) && leftOut) leftOut();
  }
};

// Builds the server-side TLS context (TLS 1.2 at least) from the certificate files; see
// TKvmTransportSettings. Loads OpenSSL's default and legacy providers once per process.
// Throws Exception with a message that names the file and never the password.
std::unique_ptr<boost::asio::ssl::context> KvmMakeTlsContext(const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::string& password);

// Takes over an accepted socket (whose executor is its own strand): registers the
// connection in core.connections and as handshaking, and runs it to its end. Returns the
// connections still in their handshake that gave way to this one (the caller aborts them).
// Listener strand only.
std::vector<std::shared_ptr<TKvmConnectionEntry>> KvmStartSession(
    TKvmTransportCore& core, boost::asio::ip::tcp::socket socket);

// ---- descriptors: one form per system (kvm_transport_listen.cpp in posix/ or windows/) ----
// Every descriptor is close-on-exec from its creation: a program the server starts inherits
// neither the listener nor any viewer's connection.

// Opens the listening socket, binds and listens, non-blocking. Sets `ec` on failure.
void KvmOpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                     const boost::asio::ip::tcp::endpoint& endpoint,
                     boost::system::error_code& ec);

// Calls `handler` on the listener's executor once a connection may be pending (or the wait
// failed; operation_aborted when the listener closes). POSIX: the reactor's readiness wait.
// Windows, whose completion port cannot wait for a listener to become readable: a look every
// 20 ms through `timer`.
void KvmAwaitConnection(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::steady_timer& timer,
                        std::function<void(boost::system::error_code)> handler);

// Accepts one pending connection into `socket` (opened on its own executor). `ec` is
// would_block when none is pending.
void KvmAcceptOne(boost::asio::ip::tcp::acceptor& acceptor,
                  boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

// The most descriptors the process may hold now (the soft limit), or 0 when there is no
// such limit (Windows: sockets are not counted against one).
uint64_t KvmDescriptorLimit();

// True for the errors of a process out of descriptors.
bool KvmOutOfDescriptors(const boost::system::error_code& ec);

// One descriptor held in reserve. When accept fails for want of descriptors, the listener
// frees the reserve, accepts the pending connection and closes it at once, then takes the
// reserve again: the connection is refused instead of left waiting, and the listener, whose
// socket stays readable until then, does not spin.
class TKvmSpareDescriptor {
 public:
  TKvmSpareDescriptor();
  ~TKvmSpareDescriptor();
  TKvmSpareDescriptor(const TKvmSpareDescriptor&) = delete;
  TKvmSpareDescriptor& operator=(const TKvmSpareDescriptor&) = delete;

  // Refuses one pending connection as above; false when there was no reserve to give.
  bool RefuseOne(boost::asio::ip::tcp::acceptor& acceptor);

 private:
  void Take();
  int fd_ = -1;
};
