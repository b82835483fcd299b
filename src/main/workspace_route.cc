#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "common/constants.h"
#include "common/error.h"
#include "http/offload.h"
#include "main/assets.h"
#include "main/routes.h"

namespace service {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kJsonLimit = 32 * kMiB;
constexpr std::size_t kMcpCallLimit = 46 * kMiB;
static_assert(kJsonLimit == 33'554'432 && kMcpCallLimit == 48'234'496);

constexpr std::string_view kProbePath = "/api/source-workspace/probe";
constexpr std::string_view kMcpCallPath = "/api/mcp/call";

bool is_fixed_origin(std::string_view origin) {
  return std::find(common::kFixedOrigins.begin(), common::kFixedOrigins.end(), origin) !=
         common::kFixedOrigins.end();
}

http::Response with_cors(http::Response response, const std::string& origin) {
  response.set("access-control-allow-origin", origin);
  response.set("access-control-allow-methods", "GET");
  response.set("access-control-allow-private-network", "true");
  response.set("vary", "Origin");
  response.set("cache-control", "no-store");
  return response;
}

// GET and OPTIONS of the documents fixed browser origins may read.
http::asio::awaitable<http::Response> cross_origin_document(const RouteContext&,
                                                            http::Request& request,
                                                            const std::string& own_origin) {
  auto origin = request.header("origin");
  if (origin.empty() || (!is_fixed_origin(origin) && origin != own_origin)) {
    co_return http::error(403, "来源未授权。");
  }
  if (request.method() == "OPTIONS") {
    if (request.header("access-control-request-method") != "GET") {
      co_return http::error(405, "接口不支持此请求。");
    }
    co_return with_cors(http::empty(204), origin);
  }
  common::json probe = {{"studioSourceWorkspace", true}, {"version", common::kVersionNumber}};
  co_return with_cors(http::json_reply(200, probe), origin);
}

http::Response operation_failure(std::exception_ptr failure, std::string_view abnormal_message,
                                 bool print_abnormal) {
  if (auto error = common::as_error(failure)) return http::error(400, error->joined());
  if (print_abnormal) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
    } catch (...) {
      std::cerr << "unknown failure" << std::endl;
    }
  }
  return http::error(500, abnormal_message);
}

// Runs `work` on the blocking pool: its reply, 400 for an operation
// failure, 500 with `abnormal_message` when the job ended abnormally.
template <class Work>
http::asio::awaitable<http::Response> on_pool(const RouteContext& context, Work work,
                                              std::string_view abnormal_message, bool print_abnormal) {
  std::optional<http::Response> reply;
  std::exception_ptr failure;
  try {
    reply.emplace(co_await http::offload(*context.pool, std::move(work)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return operation_failure(failure, abnormal_message, print_abnormal);
  co_return std::move(*reply);
}

http::asio::awaitable<http::Response> json_operation(const RouteContext& context,
                                                     http::Request& request) {
  auto content_type = request.header("content-type");
  if (content_type.size() < 16 || !content_type.starts_with("application/json")) {
    co_return http::error(400, "需要 JSON 请求。");
  }
  std::string path(request.path());
  std::size_t limit = path == kMcpCallPath ? kMcpCallLimit : kJsonLimit;
  auto body = co_await request.read_body(limit);
  if (!body) {
    auto refused = http::error(413, fmt::format("请求大小必须小于 {} MiB。", limit / kMiB));
    refused.close = true;
    co_return refused;
  }
  auto value = common::parse(*body);
  if (!value) co_return http::error(400, "请求 JSON 无效。");
  if (!value->is_object()) co_return http::error(400, "请求需为 JSON 对象。");
  auto work = [app = context.app, path, object = std::move(*value)] {
    return app->dispatch(path, object);
  };
  co_return co_await on_pool(context, std::move(work), "本机助手处理请求失败。", true);
}

http::Response read_reply(std::string_view path) {
  if (path == "/") {
    auto redirect = http::empty(303);
    redirect.set("location", "/web/source-workspace.html");
    return redirect;
  }
  if (path == "/api/health") return http::json_reply(200, health_document());
  if (const Asset* asset = find_asset(path)) {
    auto response = http::reply(asset->body, asset->content_type);
    if (asset->content_type.starts_with("text/html")) {
      // Only our own page, the hosted Studio and the local development
      // origins may frame the page: no other site can click its buttons.
      std::string ancestors = "frame-ancestors 'self'";
      for (auto origin : common::kFixedOrigins) ancestors += " " + std::string(origin);
      response.set("content-security-policy", ancestors);
    }
    return response;
  }
  return http::error(404, "资源不存在。");
}

}  // namespace

common::json health_document() {
  return {{"mcp", "stdio"},
          {"runtime", common::kRuntimeTag},
          {"sourceWorkspace", common::kVersionNumber},
          {"status", "ok"},
          {"version", common::kVersion}};
}

http::asio::awaitable<http::Response> workspace_route(const RouteContext& context,
                                                      std::optional<std::uint16_t> tls_port,
                                                      http::Request& request) {
  auto path = request.path();
  if (path.starts_with("/api/flash/")) co_return co_await device_route(context, tls_port, request);

  auto port = std::to_string(tls_port.value_or(context.app->port));
  auto host = request.header("host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    co_return http::error(403, "仅允许访问本机助手。");
  }
  std::string own_origin = (tls_port ? "https://" : "http://") + host;
  auto method = request.method();

  if (path == kProbePath && (method == "GET" || method == "OPTIONS")) {
    co_return co_await cross_origin_document(context, request, own_origin);
  }
  if (method != "GET" && method != "HEAD") {
    auto fetch_site = request.header("sec-fetch-site");
    if (method != "POST" || request.header("origin") != own_origin ||
        !(fetch_site.empty() || fetch_site == "same-origin")) {
      co_return http::error(403, "请从本机源码工作区操作。");
    }
    co_return co_await json_operation(context, request);
  }
  co_return read_reply(path);
}

}  // namespace service
