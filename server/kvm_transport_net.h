// kvm_transport_net: the transport's network side, shared by its own .cpp files only.
// Never include this outside server/kvm_transport*.cpp: it pulls in Asio, Beast and OpenSSL.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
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
};

// Builds the server-side TLS context (TLS 1.2 at least) from the certificate files; see
// TKvmTransportSettings. Loads OpenSSL's default and legacy providers once per process.
// Throws Exception with a message that names the file and never the password.
std::unique_ptr<boost::asio::ssl::context> KvmMakeTlsContext(const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::string& password);

// Takes over an accepted socket (whose executor is its own strand): registers the
// connection in core.connections and runs it to its end. Listener strand only.
void KvmStartSession(TKvmTransportCore& core, boost::asio::ip::tcp::socket socket);

// Readies an open listening socket before it is bound: the system's form of "this port is
// ours alone". POSIX: SO_REUSEADDR, so a restart binds while old connections linger in
// TIME_WAIT (another live listener still makes the bind fail). Windows: SO_EXCLUSIVEADDRUSE,
// because there SO_REUSEADDR would let a second socket take over a port in use.
// (kvm_transport_listen.cpp in posix/ or windows/.)
void KvmPrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);
