// kvm_transport_listen, Windows: the transport's sockets. The listener is created not
// inheritable (WSA_FLAG_NO_HANDLE_INHERIT) and holds its port alone (SO_EXCLUSIVEADDRUSE:
// there SO_REUSEADDR would let a second socket take over a port in use); each accepted
// socket is made not inheritable before anything else is done with it, so a program the
// server starts inherits neither. Windows has no per-process descriptor limit to keep a
// reserve against: a listener short of sockets refuses the pending connection if it can.
// Its completion port cannot wait for a listener to become readable, so a pending connection
// is looked for every 20 ms.
#include <boost/asio/detail/socket_option.hpp>

#include "kvm_transport_net.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

error_code LastSocketError() {
  return error_code(::WSAGetLastError(), boost::system::system_category());
}

}  // namespace

void KvmOpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& ec) {
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = LastSocketError();
    return;
  }
  if (acceptor.assign(endpoint.protocol(), s, ec)) {
    ::closesocket(s);
    return;
  }
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (acceptor.set_option(ExclusiveAddressUse(true), ec) || acceptor.bind(endpoint, ec) ||
      acceptor.listen(asio::socket_base::max_listen_connections, ec))
    return;
}

namespace {

// True when a connection is pending on `listener`; sets `ec` when the look itself failed.
bool Pending(SOCKET listener, error_code& ec) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval none{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &none);
  if (ready < 0) ec = LastSocketError();
  return ready > 0;
}

constexpr std::chrono::milliseconds kPendingLookPeriod{20};

}  // namespace

void KvmAwaitConnection(tcp::acceptor& acceptor, asio::steady_timer& timer,
                        std::function<void(error_code)> handler) {
  error_code ec;
  if (!acceptor.is_open() || Pending(acceptor.native_handle(), ec) || ec) {
    asio::post(acceptor.get_executor(), [handler = std::move(handler), ec] { handler(ec); });
    return;
  }
  timer.expires_after(kPendingLookPeriod);
  timer.async_wait([&acceptor, &timer, handler = std::move(handler)](error_code e) mutable {
    if (e) return handler(e);
    KvmAwaitConnection(acceptor, timer, std::move(handler));
  });
}

void KvmAcceptOne(tcp::acceptor& acceptor, tcp::socket& socket, error_code& ec) {
  // The listener stays in blocking mode (its accepted sockets would inherit the other), so
  // the accept is made only when a connection is pending.
  ec = {};
  if (!Pending(acceptor.native_handle(), ec)) {
    if (!ec) ec = asio::error::would_block;
    return;
  }
  acceptor.accept(socket, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (ec) return;
  const SOCKET accepted = socket.native_handle();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
}

// Sockets are kernel handles, not C run-time descriptors: the run-time's limit on open files
// does not count them, and the system sets no per-process number.
uint64_t KvmDescriptorLimit() { return 0; }

bool KvmOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space;
}

TKvmSpareDescriptor::TKvmSpareDescriptor() = default;

TKvmSpareDescriptor::~TKvmSpareDescriptor() = default;

void TKvmSpareDescriptor::Take() {}

bool TKvmSpareDescriptor::RefuseOne(tcp::acceptor& acceptor) {
  const SOCKET listener = acceptor.native_handle();
  const SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}
