/*
 * Opens listening sockets on the loopback address and chooses which ports to try for the device
 * helper.
 */
#include "main/listeners.h"

#include "common/constants.h"

namespace service {

http::tcp::acceptor bind_loopback(http::asio::io_context& io, std::uint16_t port) {
  http::tcp::endpoint endpoint(http::asio::ip::make_address(common::kLoopback), port);
  http::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Must precede bind to have effect; it lets a restart take the port while old connections linger
  // in TIME_WAIT.
  acceptor.set_option(http::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(http::asio::socket_base::max_listen_connections);
  return acceptor;
}

std::vector<std::uint16_t> device_port_candidates(std::uint16_t port,
                                                  std::optional<std::uint16_t> device_port) {
  // An explicit 0 still counts as given, so it is returned alone.
  if (device_port) return {*device_port};
  if (port == common::kDefaultPort) return {18767, 18770, 18771};
  return {0};
}

}  // namespace service
