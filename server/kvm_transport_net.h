// kvm_transport_net: the transport's network side, shared by its own .cpp files only.
// Never include this outside server/kvm_transport*.cpp: it pulls in Asio, Beast and OpenSSL.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvm_transport.h"

// What the listener and every session share. Owned by TKvmWebSocketServer::Impl, which
// destroys its io_context (and with it any session still held by a handler) before this.
struct TKvmTransportCore {
  TKvmTransportSettings settings;  // TlsPassword is wiped once the TLS context is built
  TKvmTransportEvents events;
  TKvmConnectionList connections;
  std::unique_ptr<boost::asio::ssl::context> tls;  // null: plain ws://
  std::atomic<uint64_t> nextId{1};                 // connection ids: never 0, never reused
  std::atomic<size_t> sessions{0};                 // live session objects

  // Connections in their TLS handshake or upgrade request, by id: oldest first.
  mutable std::mutex handshakeLock;
  std::map<uint64_t, std::weak_ptr<TKvmConnectionEntry>> handshaking;  // handshakeLock

  // Records `entry` as handshaking. At the settings' bound, the oldest handshaking
  // connection leaves the record and is returned: the caller aborts it.
  std::shared_ptr<TKvmConnectionEntry> BeginHandshake(
      const std::shared_ptr<TKvmConnectionEntry>& entry);
  // The handshake of `id` is over (upgrade answered, refused or failed). Idempotent.
  void EndHandshake(uint64_t id);
  size_t HandshakeCount() const;
};

// Builds the server-side TLS context (TLS 1.2 at least) from the certificate files; see
// TKvmTransportSettings. Loads OpenSSL's default and legacy providers once per process.
// Throws Exception with a message that names the file and never the password.
std::unique_ptr<boost::asio::ssl::context> KvmMakeTlsContext(const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::string& password);

// Takes over an accepted socket (whose executor is its own strand): registers the
// connection in core.connections and as handshaking, and runs it to its end. Returns the
// oldest connection still in its handshake when this one made one too many (the caller
// aborts it), else null. Listener strand only.
std::shared_ptr<TKvmConnectionEntry> KvmStartSession(TKvmTransportCore& core,
                                                     boost::asio::ip::tcp::socket socket);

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
