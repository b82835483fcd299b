#include "common/error_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace common {
namespace {

// Constant-initialised: a line printed while statics are destroyed still
// finds it.
constinit std::mutex error_line_mutex;

// Writes all of `bytes` to `fd`; false when the descriptor fails. A
// descriptor someone else made non-blocking (a parent's pipe) is waited on.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void print_error_line(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const int saved_errno = errno;
    {
      std::lock_guard lock(error_line_mutex);
      write_whole(STDERR_FILENO, line);
    }
    errno = saved_errno;
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

}  // namespace common
