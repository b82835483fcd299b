// The fallback handlers of the three listeners.
//
// workspace_route serves the main port and the HTTPS port (`tls_port` set
// there); device_route serves the device-helper port and every
// /api/flash/ path of the other two. Neither ever throws: every refusal
// is a reply.
#pragma once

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

http::asio::awaitable<http::Response> device_route(const RouteContext& context,
                                                   std::optional<std::uint16_t> tls_port,
                                                   http::Request& request);

// The health document of /api/health.
common::json health_document();

}  // namespace service
