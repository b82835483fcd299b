// The HTTPS listener on a loopback port: a TCP acceptor paired with the
// server configuration of the local certificate, in the listener form that
// http::Server::serve expects.
//
// Threads: accept() and close() are called by the serving task, one at a
// time; handshake() runs on each connection's own strand, concurrently
// with accept() and other handshakes, and only reads the shared, read-only
// configuration. local_port() is read before serving starts.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "http/asio.h"
#include "http/server.h"

namespace tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a client may take over its handshake before it is dropped.
inline constexpr std::chrono::seconds kHandshakeLimit{2};

class TlsListener {
 public:
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  TlsListener(tcp::acceptor listener, std::shared_ptr<asio::ssl::context> acceptor,
              std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit);

  // The next TCP connection, on a strand of its own. A failed accept is
  // printed ("本机 HTTPS 接受连接失败：...") and retried after 100 ms;
  // throws boost::system::system_error once close() was called.
  asio::awaitable<tcp::socket> accept();

  // The server side of the handshake within the handshake limit; nullopt,
  // with the connection closed and nothing printed, when it fails or runs
  // out of time.
  asio::awaitable<std::optional<Stream>> handshake(tcp::socket socket);

  // Stops accepting and releases the port.
  void close();

  // The port the listener is bound to, read back from the socket; throws
  // common::Error with the system's message.
  std::uint16_t local_port() const;

 private:
  tcp::acceptor listener_;                          // bound to 127.0.0.1 and the HTTPS port
  std::shared_ptr<asio::ssl::context> acceptor_;    // shared by every connection, never changed
  std::chrono::steady_clock::duration handshake_limit_;
};

// Binds 127.0.0.1:`port`, makes sure the certificate pair exists in `dir`
// (see certificate.h), loads it and returns the listener. Throws
// common::Error: "无法监听本机 HTTPS 端口 <port>" caused by the bind error, else
// what ensure_pair or server_context threw. The port is released again on
// every failure.
TlsListener listener(asio::any_io_executor executor, const std::filesystem::path& dir,
                     std::uint16_t port,
                     std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit);

}  // namespace tls

namespace http {
// The HTTPS listener's server is compiled once, in serve.cc.
extern template asio::awaitable<void> Server::serve<tls::TlsListener>(tls::TlsListener&);
}  // namespace http
