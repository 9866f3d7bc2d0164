// kvm_transport_listen, POSIX: the transport's descriptors: a listener and accepted sockets
// that are close-on-exec from their creation (socket and accept4 with SOCK_CLOEXEC: no window
// in which a program started by another thread could inherit them), and the descriptor kept
// in reserve for a process out of descriptors, and the process's descriptor limit.
#if defined(__GNUC__) && !defined(__clang__)
// Asio orders its handler memory with std::atomic_thread_fence, which GCC flags under
// ThreadSanitizer; the fences are correct, only invisible to the sanitizer.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kvm_transport_net.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

error_code LastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

void KvmOpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& ec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec = LastError();
    return;
  }
  if (acceptor.assign(endpoint.protocol(), fd, ec)) {
    ::close(fd);
    return;
  }
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec))
    return;
  acceptor.non_blocking(true, ec);  // accept4 below must never wait
}

void KvmAwaitConnection(tcp::acceptor& acceptor, asio::steady_timer&,
                        std::function<void(error_code)> handler) {
  acceptor.async_wait(tcp::acceptor::wait_read, std::move(handler));
}

void KvmAcceptOne(tcp::acceptor& acceptor, tcp::socket& socket, error_code& ec) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = LastError();
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return;
  }
  ec = {};
  if (socket.assign(tcp::v4(), fd, ec)) ::close(fd);
}

uint64_t KvmDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

bool KvmOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

TKvmSpareDescriptor::TKvmSpareDescriptor() { Take(); }

TKvmSpareDescriptor::~TKvmSpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void TKvmSpareDescriptor::Take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool TKvmSpareDescriptor::RefuseOne(tcp::acceptor& acceptor) {
  if (fd_ < 0) {
    Take();  // descriptors may have been freed since
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  Take();
  return fd >= 0;
}
