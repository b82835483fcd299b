// Binding the plain loopback listeners at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "http/asio.h"

namespace service {

// A listener bound to 127.0.0.1:port with SO_REUSEADDR (never
// SO_REUSEPORT: a second instance must fail to bind). Throws
// boost::system::system_error.
http::tcp::acceptor bind_loopback(http::asio::io_context& io, std::uint16_t port);

// The device-helper candidates: --device-port alone when given; else
// 18767, 18770, 18771 with the default main port; else 0 (any port).
std::vector<std::uint16_t> device_port_candidates(std::uint16_t port,
                                                  std::optional<std::uint16_t> device_port);

}  // namespace service
