// Standard output on POSIX systems: the descriptor itself, written until all of it is taken.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "kvm_log.h"

void KvmWriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output another process set non-blocking: wait until it takes bytes again.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return;
    } else {
      return;  // closed or failed (SIGPIPE is ignored): nobody reads these lines any more
    }
  }
}
