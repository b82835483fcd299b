/*
 * Accepts connections, tracks the open ones and shuts them down, with helpers for the request loop
 * in the templates. serve adds each connection to a set guarded by mutex_, and session removes it
 * at its end. stop raises the flag, closes the listener and cuts idle connections, then drain
 * waits for the set to empty. Sockets belong to their own strands, so closing them is posted
 * there.
 */
#include "http/server.h"

#include <boost/algorithm/string/predicate.hpp>

#include "common/error.h"
#include "common/error_line.h"

namespace http {
namespace detail {

beast::http::response<beast::http::empty_body> head_of(const Response& response, bool keep_alive) {
  beast::http::response<beast::http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  // HTTP gives these statuses no body, hence no length. A HEAD reply still states the body's size
  // here, and exchange leaves out the bytes.
  bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless) head.content_length(response.body.size());
  // Must follow version(11), since Beast chooses the Connection header by version: under 1.1 only
  // false needs a "close".
  head.keep_alive(keep_alive);
  return head;
}

bool wants_continue(const Header& header) {
  if (header.version() < 11) return false;
  auto it = header.find(beast::http::field::expect);
  return it != header.end() && boost::algorithm::iequals(it->value(), "100-continue");
}

Response handler_failure(std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The exception's text goes to the error output only; the client gets a fixed message.
  common::print_error_line("request handler failed: " + what);
  return http::error(500, "本机助手处理请求失败。");
}

asio::awaitable<void> discard_input(beast::tcp_stream& stream) {
  constexpr std::size_t kMaxDiscard = 256 * 1024 * 1024;
  constexpr auto kMaxLinger = std::chrono::seconds(5);
  std::vector<char> sink(64 * 1024);
  std::size_t discarded = 0;
  // Set once, before the loop, so the five seconds cover all reads together and a slow sender
  // cannot renew them.
  stream.expires_after(kMaxLinger);
  while (discarded < kMaxDiscard) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    discarded += n;
  }
  stream.expires_never();
}

}  // namespace detail

asio::awaitable<tcp::socket> TcpListener::accept() {
  for (;;) {
    // Each socket gets a strand of its own, which serve then uses as the connection's executor.
    auto [ec, socket] = co_await acceptor_.async_accept(
        asio::make_strand(acceptor_.get_executor()), detail::kTuple);
    if (!ec) co_return std::move(socket);
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) {
      // This throw is what ends the accept loop in serve.
      throw boost::system::system_error(ec);
    }
    // A transient failure (out of descriptors, a reset in the backlog):
    // wait a little instead of spinning.
    asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
    co_await pause.async_wait(detail::kTuple);
  }
}

asio::awaitable<std::optional<TcpListener::Stream>> TcpListener::handshake(tcp::socket socket) {
  co_return Stream(std::move(socket));
}

void TcpListener::close() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

Server::Server(asio::any_io_executor executor, Handler handler, Timeouts timeouts,
               std::string invalid_request)
    : executor_(std::move(executor)),
      handler_(std::move(handler)),
      timeouts_(timeouts),
      invalid_request_(std::move(invalid_request)),
      drained_(executor_) {}

void Server::stop() {
  // Raised before anything is closed, so that a session finishing its reply sees it and remove
  // knows to wake drain.
  stopping_ = true;
  // serve sets and clears close_listener_ on this executor, so it is read there too; it is null
  // outside the accept loop.
  asio::post(executor_, [self = shared_from_this()] {
    if (self->close_listener_) self->close_listener_();
  });
  close_all(true);
}

void Server::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.insert(connection);
}

void Server::remove(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (connections_.empty() && stopping_) {
    // Posted because remove runs on the connection's strand, while the timer belongs to executor_.
    asio::post(executor_, [self = shared_from_this()] { self->drained_.cancel(); });
  }
}

void Server::close_all(bool idle_only) {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    if (idle_only && !connection->idle) continue;
    asio::post(connection->executor, [connection] {
      // close_now refers to a stream inside session's frame, so it must not run once the session
      // has ended, which may happen before this task does.
      if (connection->open && connection->close_now) connection->close_now();
    });
  }
}

asio::awaitable<void> Server::drain() {
  auto empty = [this] {
    std::lock_guard lock(mutex_);
    return connections_.empty();
  };
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<void> {
    // With a strand as executor_, the posted cancel cannot run between this check and the wait, so
    // the wake-up is not lost.
    while (!empty() && std::chrono::steady_clock::now() < deadline) {
      drained_.expires_at(deadline);
      co_await drained_.async_wait(detail::kTuple);
    }
  };
  close_all(true);
  co_await wait_until(std::chrono::steady_clock::now() + timeouts_.drain);
  if (empty()) co_return;
  // Past the deadline: cut the rest. Handlers still waiting for blocking
  // work keep the Server alive through their own reference.
  close_all(false);
  // The closes are only posted, so the sessions get up to one more second to end and leave the
  // set.
  co_await wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

template asio::awaitable<void> Server::serve<TcpListener>(TcpListener&);

}  // namespace http
