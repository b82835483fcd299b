/*
 * Implements the loopback client that talks to the engine's control socket. open connects without
 * blocking so that the wait can be limited, then makes the socket blocking with a time limit on
 * each send and receive. Failures of write and read are told through errno values, which callers
 * use to tell a time-out from a real error. read_line_upto works on a BufferedReader laid over
 * read and leaves what follows the line in that reader.
 */
#include "preview/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace preview {
namespace {

// 1500 ms becomes 1 s and 500 * 1000 = 500,000 µs. A limit of zero gives a zero timeval, which the
// socket options take as no time-out at all.
timeval to_timeval(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return tv;
}

}  // namespace

std::optional<AgentConnection> AgentConnection::open(std::uint16_t port, std::chrono::milliseconds connect_limit,
                                                     std::chrono::milliseconds io_limit) {
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd ready{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&ready, 1, static_cast<int>(connect_limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    // poll also reports a refused connection as writable, so the outcome has to be read from
    // SO_ERROR.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking mode must come back: on a non-blocking socket recv and send would return EAGAIN at
  // once, and the time limits set next would have no effect.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  timeval tv = to_timeval(io_limit);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::nullopt;
  }
  // Sends small commands without delay. The result is ignored because the connection also works
  // without the option.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return AgentConnection(std::move(fd));
}

bool AgentConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; after a false result some may already
    // have gone out. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal that ends
    // the process. errno still holds the cause when false is returned.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long AgentConnection::read(char* buffer, std::size_t length) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, length, 0);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

LineResult read_line_upto(process::BufferedReader& reader, std::size_t limit) {
  LineResult out;
  while (out.bytes.size() < limit) {
    std::string_view available;
    int error = reader.fill(available);
    if (error == EINTR) continue;
    if (error != 0) {
      out.error = error;
      return out;
    }
    if (available.empty()) return out;
    std::size_t room = limit - out.bytes.size();
    std::size_t feed = available.find('\n');
    std::size_t taken = feed == std::string_view::npos ? available.size() : feed + 1;
    // With a limit of 10, 8 bytes collected and "abc\n" available, room is 2, so "ab" is taken and
    // the line comes back without its LF. The "c\n" stays in the reader.
    taken = std::min(taken, room);
    out.bytes.append(available.data(), taken);
    reader.consume(taken);
    if (feed != std::string_view::npos && taken == feed + 1) return out;
  }
  return out;
}

bool is_timeout(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

}  // namespace preview
