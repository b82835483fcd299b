/*
 * Opens the loopback HTTPS port, gets the certificate pair ready and turns raw connections into
 * TLS streams. `listener` builds the object once; after that `accept` yields plain sockets and
 * `handshake` upgrades them one by one. The two are separate coroutines, so a caller can accept
 * the next client while a handshake is still running.
 */
#include "tls/listener.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>

#include "common/error.h"
#include "common/error_line.h"
#include "tls/certificate.h"

namespace tls {
namespace {

// Completions deliver the error code as a value in a tuple, so a failed accept, wait or handshake
// is tested in place and does not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Pause after a failed accept, so a lasting failure (out of descriptors)
// does not spin.
constexpr std::chrono::milliseconds kAcceptRetry{100};

tcp::acceptor bind(asio::any_io_executor executor, std::uint16_t port) {
  tcp::acceptor acceptor(std::move(executor));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance share the port.
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while `ec` is clear, so the first failure skips the rest and its message
  // becomes the cause of the error below.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  throw common::Error(fmt::format("无法监听本机 HTTPS 端口 {}", port), {ec.message()});
}

}  // namespace

TlsListener::TlsListener(tcp::acceptor listener, std::shared_ptr<asio::ssl::context> acceptor,
                         std::chrono::steady_clock::duration handshake_limit)
    : listener_(std::move(listener)), acceptor_(std::move(acceptor)), handshake_limit_(handshake_limit) {}

asio::awaitable<tcp::socket> TlsListener::accept() {
  for (;;) {
    auto [ec, socket] =
        co_await listener_.async_accept(asio::make_strand(listener_.get_executor()), kTuple);
    if (!ec) co_return std::move(socket);
    // A closed listener or a cancelled accept ends the loop; other errors are printed and retried.
    if (!listener_.is_open() || ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    common::print_error_line(fmt::format("本机 HTTPS 接受连接失败：{}", ec.message()));
    asio::steady_timer pause(listener_.get_executor(), kAcceptRetry);
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<std::optional<TlsListener::Stream>> TlsListener::handshake(tcp::socket socket) {
  Stream stream(std::move(socket), *acceptor_);
  auto& lowest = beast::get_lowest_layer(stream);
  // One deadline on the TCP layer covers all reads and writes of the handshake together; when it
  // passes, the pending operation fails and sets `ec`.
  lowest.expires_after(handshake_limit_);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    lowest.close();
    co_return std::nullopt;
  }
  // Without this the handshake deadline would stay armed and cut off later traffic on the finished
  // stream.
  lowest.expires_never();
  co_return std::optional<Stream>(std::move(stream));
}

void TlsListener::close() {
  boost::system::error_code ignored;
  listener_.close(ignored);
}

std::uint16_t TlsListener::local_port() const {
  boost::system::error_code ec;
  auto endpoint = listener_.local_endpoint(ec);
  if (ec) throw common::Error(ec.message());
  return endpoint.port();
}

TlsListener listener(asio::any_io_executor executor, const std::filesystem::path& dir,
                     std::uint16_t port, std::chrono::steady_clock::duration handshake_limit) {
  // Bound first: a busy port fails the start before the directory is touched.
  tcp::acceptor bound = bind(std::move(executor), port);
  ensure_pair(dir);
  SslCtx configuration = server_context(dir);
  // The asio context frees the SSL_CTX it is given. `configuration` lets go only after
  // construction, so a failed allocation still frees the handle and success does not free it
  // twice.
  auto context = std::make_shared<asio::ssl::context>(configuration.get());
  configuration.release();  // owned by `context` now
  return TlsListener(std::move(bound), std::move(context), handshake_limit);
}

}  // namespace tls
