// The device-helper route: every check in its order (host, origin, fetch
// metadata, operation, method, content type, token, body), then the
// operation on the blocking pool. From the operation lookup on every
// answer carries the CORS headers; the refusals before it carry none.
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "common/constants.h"
#include "common/error_line.h"
#include "common/error.h"
#include "common/json_owned.h"
#include "common/random.h"
#include "http/offload.h"
#include "main/device_api.h"

namespace service {
namespace {

constexpr std::string_view kPrefix = "/api/flash/";
constexpr std::string_view kNotFromStudio = "请从 Quelor Studio 发起设备操作。";
constexpr std::string_view kNotJson = "设备接口需要 JSON 请求。";
constexpr std::string_view kReconnect = "请从 Quelor Studio 重新连接设备助手。";
// Compared with an operation's error message to answer 404 instead of 400, so it must equal the
// thrown text exactly.
constexpr std::string_view kJobNotFound = "找不到此烧录任务。";

// Development and local origins allowed on every port.
constexpr std::array<std::string_view, 7> kDevelopmentOrigins = {
    "http://127.0.0.1:8765",  "http://localhost:8765",  "http://127.0.0.1:8766", "http://localhost:8766",
    "http://127.0.0.1:18766", "http://localhost:18766", "http://127.0.0.1:19066",
};

bool host_allowed(const std::string& host, std::uint16_t port) {
  auto suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// Passes the hosted origin, the development list and this machine's own pages: http on the main
// port and, when a TLS port is given, https on that port. The comparison is exact, so scheme, host
// and port must all match.
bool origin_allowed(const std::string& origin, std::uint16_t main_port, std::optional<std::uint16_t> tls_port) {
  if (origin == common::kHostedOrigin) return true;
  if (std::find(kDevelopmentOrigins.begin(), kDevelopmentOrigins.end(), origin) != kDevelopmentOrigins.end()) {
    return true;
  }
  auto local = [&origin](std::string_view scheme, std::uint16_t port) {
    auto suffix = ":" + std::to_string(port);
    return origin == std::string(scheme) + "127.0.0.1" + suffix || origin == std::string(scheme) + "localhost" + suffix;
  };
  return local("http://", main_port) || (tls_port && local("https://", *tls_port));
}

// Browser fetch metadata: only fetches made by script, never navigations
// or documents (an empty value passes).
bool fetch_allowed(const http::Request& request) {
  // Both headers have to pass. A link or a form post arrives with mode "navigate" and fails; so
  // does "no-cors".
  auto mode = request.header("sec-fetch-mode");
  auto dest = request.header("sec-fetch-dest");
  return (mode.empty() || mode == "same-origin" || mode == "cors") && (dest.empty() || dest == "empty");
}

// Strips the prefix as often as it repeats: "/api/flash/job" and "/api/flash//api/flash/job" both
// give "job". A path without it comes back whole.
std::string_view operation_of(std::string_view path) {
  while (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

// Sets `name` to `value`, dropping every header of that name first.
void replace_header(http::Response& response, std::string name, std::string value) {
  // Sizes are compared first because strncasecmp looks at no more than name.size() characters and
  // would also match a longer name with that start.
  std::erase_if(response.headers, [&name](const auto& header) {
    return header.first.size() == name.size() && ::strncasecmp(header.first.data(), name.data(), name.size()) == 0;
  });
  response.set(std::move(name), std::move(value));
}

// Echoes the caller's one origin, so "vary" tells caches that the answer depends on it. Replacing
// instead of appending matters because browsers reject a repeated allow-origin header.
http::Response with_cors(http::Response response, const std::string& origin) {
  replace_header(response, "access-control-allow-origin", origin);
  replace_header(response, "access-control-allow-private-network", "true");
  replace_header(response, "access-control-allow-methods", "POST, OPTIONS");
  replace_header(response, "access-control-allow-headers", "Content-Type, Authorization");
  replace_header(response, "cache-control", "no-store");
  replace_header(response, "vary", "Origin");
  return response;
}

// CRYPTO_memcmp takes the same time wherever the texts differ. It reads a.size() bytes of both, so
// the size test has to come first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The origin's token for "capabilities" (made on its first call), or
// whether `authorization` carries it for any other operation. Nothing of
// either is ever printed.
std::optional<std::string> token_for(App& app, std::string_view operation, const std::string& origin,
                                     const std::string& authorization) {
  // Held over both lookup and insert, so two first calls from one origin get the same token.
  std::lock_guard lock(app.device_tokens_lock);
  auto it = app.device_tokens.find(origin);
  if (operation == "capabilities") {
    if (it == app.device_tokens.end()) {
      it = app.device_tokens.emplace(origin, common::uuid_v4_plain() + common::uuid_v4_plain()).first;
    }
    return it->second;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // A token counts only for the origin it was issued to, and an origin that has not called
  // "capabilities" has none. The scheme is matched with its exact case and one space.
  if (it == app.device_tokens.end() || !authorization.starts_with(kScheme) ||
      !same_secret(std::string_view(authorization).substr(kScheme.size()), it->second)) {
    return std::nullopt;
  }
  // An empty string means allowed, with no token to hand on; nullopt is the refusal.
  return std::string();
}

// One line for an operation that ended abnormally: the operation and the
// exception's own text, never the request.
void report_abnormal(std::string_view operation, std::exception_ptr failure) {
  auto text = common::describe(failure);
  // Keeps an exception text of several lines on one log line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  common::print_error_line("设备助手操作 " + std::string(operation) + " 异常结束：" + text);
}

http::asio::awaitable<http::Response> run_operation(const DeviceOperation& operation, const RouteContext& context,
                                                    std::string_view name, std::string token, common::json body) {
  std::exception_ptr failure;
  try {
    // Token and body move into the closure, so the body reference in DeviceCall stays valid while
    // the call runs on the pool. The operation is only referenced, so its table must outlive the
    // call.
    auto work = [&operation, app = context.app, name, token = std::move(token), body = std::move(body)] {
      return operation(*app, DeviceCall{name, token, body});
    };
    co_return http::json_reply(200, co_await http::offload(*context.pool, std::move(work)));
  } catch (...) {
    failure = std::current_exception();
  }
  // A common::Error is the operation's own failure and its text goes to the caller; anything else
  // is logged and answered with a fixed text.
  if (auto error = common::as_error(failure)) {
    co_return http::error(error->message() == kJobNotFound ? 404 : 400, error->joined());
  }
  report_abnormal(name, failure);
  co_return http::error(500, "设备助手处理请求失败。");
}

// From the method check on: every answer gets the CORS headers.
http::asio::awaitable<http::Response> operation_reply(const DeviceOperation& operation, const RouteContext& context,
                                                      std::string_view name, const std::string& origin,
                                                      std::size_t body_limit, http::Request& request) {
  auto method = request.method();
  if (method == "OPTIONS") {
    // A browser's preflight carries no token, so it is answered before the content type and token
    // checks.
    if (request.header("access-control-request-method") != "POST") {
      co_return http::error(405, "设备接口仅接受 POST。");
    }
    co_return http::empty(204);
  }
  if (method != "POST") co_return http::error(400, kNotJson);
  auto content_type = request.header("content-type");
  // A prefix test, so "application/json; charset=utf-8" passes; 16 is the length of
  // "application/json".
  if (content_type.size() < 16 || !content_type.starts_with("application/json")) {
    co_return http::error(400, kNotJson);
  }
  // Comes before the body is read, so a caller without a valid token is refused without buffering
  // its request.
  auto token = token_for(*context.app, name, origin, request.header("authorization"));
  if (!token) co_return http::error(401, kReconnect);
  auto text = co_await request.read_body(body_limit);
  if (!text) {
    auto refused = http::error(413, "设备请求超过大小限制。");
    // The rest of the refused body may still be on the connection, where it would be taken for the
    // next request.
    refused.close = true;
    co_return refused;
  }
  auto body = common::parse_owned(std::move(*text));
  text.reset();
  if (!body || !body->is_object()) co_return http::error(400, "设备请求需要 JSON 对象。");
  co_return co_await run_operation(operation, context, name, std::move(*token), std::move(*body));
}

}  // namespace

http::asio::awaitable<http::Response> device_route_with(const DeviceTable& table, const RouteContext& context,
                                                        std::optional<std::uint16_t> tls_port,
                                                        std::size_t body_limit, http::Request& request) {
  const App& app = *context.app;
  auto origin = request.header("origin");
  // With a TLS port the Host must name that port, otherwise the device-helper listener's.
  if (!host_allowed(request.header("host"), tls_port.value_or(app.device_port)) ||
      !origin_allowed(origin, app.port, tls_port) || !fetch_allowed(request)) {
    co_return http::error(403, kNotFromStudio);
  }
  auto name = operation_of(request.path());
  auto row = table.find(name);
  if (row == table.end()) co_return with_cors(http::error(404, "设备接口不存在。"), origin);
  co_return with_cors(co_await operation_reply(row->second, context, name, origin, body_limit, request), origin);
}

// Runs the route over the service's own table, a function-local static, so the row references held
// across the awaits stay valid.
http::asio::awaitable<http::Response> device_route(const RouteContext& context,
                                                   std::optional<std::uint16_t> tls_port, std::size_t body_limit,
                                                   http::Request& request) {
  return device_route_with(device_operations(), context, tls_port, body_limit, request);
}

}  // namespace service
