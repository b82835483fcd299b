#include "main/routes.h"

namespace service {

// No device-helper operation exists in this build: every path answers
// that the interface does not exist.
http::asio::awaitable<http::Response> device_route(const RouteContext&, std::optional<std::uint16_t>,
                                                   http::Request&) {
  co_return http::error(404, "接口不存在。");
}

}  // namespace service
