// The fallback handlers of the three listeners.
//
// workspace_route serves the main port and the HTTPS port (`tls_port` set
// there); device_route serves the device-helper port and every
// /api/flash/ path of the other two, reading bodies up to the limit of
// the listener that received the request. Neither ever throws: every
// refusal is a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/blocking_pool.h"
#include "http/request.h"
#include "http/response.h"
#include "main/app.h"

namespace service {

struct RouteContext {
  std::shared_ptr<App> app;
  common::BlockingPool* pool;
};

http::asio::awaitable<http::Response> workspace_route(const RouteContext& context,
                                                      std::optional<std::uint16_t> tls_port,
                                                      http::Request& request);

// The body limits of the listeners: the device-helper and HTTPS ports,
// and the main port.
inline constexpr std::size_t kDeviceBodyLimit = 96 * 1024 * 1024;
inline constexpr std::size_t kMainBodyLimit = 32 * 1024 * 1024;

http::asio::awaitable<http::Response> device_route(const RouteContext& context,
                                                   std::optional<std::uint16_t> tls_port, std::size_t body_limit,
                                                   http::Request& request);

// The health document of /api/health.
common::json health_document();

}  // namespace service
