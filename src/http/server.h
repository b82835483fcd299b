// The HTTP/1.1 server core shared by the three listeners.
//
// One coroutine per connection on a strand of its own: keep-alive, a
// 30 s time-out on every header read, the body read only when the handler
// asks (with the limit it chooses), "Connection: close" whenever a body is
// left unread, HEAD answered with the GET headers and no body.
//
// `stop()` may be called from any thread: the listener stops accepting,
// connections waiting for a request close at once, busy ones close after
// their reply; `serve` completes when all have ended or the drain
// deadline has passed (then the rest are closed).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/asio.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The workspace route's text for a request it cannot read.
inline constexpr std::string_view kInvalidRequest = "请求 JSON 无效。";

struct Timeouts {
  std::chrono::steady_clock::duration header = std::chrono::seconds(30);
  std::chrono::steady_clock::duration transfer = std::chrono::minutes(5);
  std::chrono::steady_clock::duration drain = std::chrono::seconds(30);
};

// A plain TCP listener in the form Server::serve expects.
class TcpListener {
 public:
  using Stream = beast::tcp_stream;
  explicit TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<tcp::socket> accept();
  asio::awaitable<std::optional<Stream>> handshake(tcp::socket socket);
  void close();
  tcp::acceptor& acceptor() { return acceptor_; }

 private:
  tcp::acceptor acceptor_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `executor` should be a strand: serve() runs on it. A request whose body
  // cannot be delimited (a Transfer-Encoding that does not end in chunked)
  // never reaches the handler: it is answered 400 {"error":
  // `invalid_request`} and the connection is closed.
  Server(asio::any_io_executor executor, Handler handler, Timeouts timeouts = {},
         std::string invalid_request = std::string(kInvalidRequest));
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves connections from `listener` until stop(), then drains.
  // Listener: accept() -> tcp::socket (throws once closed),
  // handshake(socket) -> optional<Stream>, close(), type Stream. Must be
  // started on the server's executor; the Server must be owned by a
  // shared_ptr (connections keep it alive).
  template <class Listener>
  asio::awaitable<void> serve(Listener& listener);

  void stop();

 private:
  // One open connection. `idle` is read from any thread; `close_now` and
  // `open` are touched only on the connection's strand (`executor`).
  struct Connection {
    explicit Connection(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    std::atomic<bool> idle{false};
    bool open = true;
    std::function<void()> close_now;
  };

  template <class Listener>
  asio::awaitable<void> session(Listener& listener, tcp::socket socket,
                                std::shared_ptr<Connection> connection);

  // What a connection does after one request.
  enum class Next { keep_alive, close, linger };

  template <class Stream>
  asio::awaitable<Next> exchange(Stream& stream, beast::flat_buffer& buffer, Connection& connection);
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const std::shared_ptr<Connection>& connection);
  asio::awaitable<void> drain();
  void close_all(bool idle_only);

  asio::any_io_executor executor_;
  Handler handler_;
  Timeouts timeouts_;
  std::string invalid_request_;
  std::atomic<bool> stopping_{false};
  std::function<void()> close_listener_;  // set while serving

  std::mutex mutex_;
  std::set<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  asio::steady_timer drained_;  // cancelled when the last connection ends while stopping
};

}  // namespace http

#include "http/server_impl.h"

namespace http {
// The plain listener's server is compiled once, in server.cc.
extern template asio::awaitable<void> Server::serve<TcpListener>(TcpListener&);
}  // namespace http
