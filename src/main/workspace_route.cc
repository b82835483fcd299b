/*
 * Answers HTTP requests made to the helper on this machine. workspace_route decides in a fixed
 * order: device paths, the Host check, the two documents other origins may read, same-origin POST
 * operations, and last plain reads of pages. A POST handler reads the body under a size limit,
 * copies what it needs out of the request and gives a job to on_pool, which turns exceptions into
 * a 400 or 500 reply. The jobs for ZIP import and resource chunks take the app's write_lock, so
 * their writes do not overlap. The handlers rely on the checks in workspace_route having passed
 * and do not repeat them.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <filesystem>

#include "common/constants.h"
#include "common/error.h"
#include "common/error_line.h"
#include "common/text.h"
#include "http/offload.h"
#include "main/assets.h"
#include "main/routes.h"
#include "project/import.h"
#include "project/store.h"
#include "source_assets/source_assets.h"

namespace service {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kJsonLimit = kMainBodyLimit;
constexpr std::size_t kMcpCallLimit = 46 * kMiB;
// Pins the products in bytes: 32 * 1,048,576 = 33,554,432 and 46 * 1,048,576 = 48,234,496.
// kJsonLimit follows kMainBodyLimit, so changing that constant stops the build here. The 413 text
// in json_operation divides by kMiB and needs whole MiB values.
static_assert(kJsonLimit == 33'554'432 && kMcpCallLimit == 48'234'496);

constexpr std::size_t kZipLimit = 64 * kMiB;
static_assert(kZipLimit == 67'108'864);

constexpr std::string_view kProbePath = "/api/source-workspace/probe";
constexpr std::string_view kProjectsPath = "/api/source-workspace/projects";
constexpr std::string_view kImportPath = "/api/source-workspace/import";
constexpr std::string_view kZipType = "application/zip";
constexpr std::string_view kChunkPath = "/api/source-workspace/resources/chunk";
constexpr std::string_view kChunkType = "application/octet-stream";
constexpr std::size_t kChunkLimit = 4 * kMiB;
static_assert(kChunkLimit == 4'194'304);
constexpr std::string_view kMcpCallPath = "/api/mcp/call";

// The whole string has to match, scheme and port included; a prefix or a subdomain of a listed
// origin does not count.
bool is_fixed_origin(std::string_view origin) {
  return std::find(common::kFixedOrigins.begin(), common::kFixedOrigins.end(), origin) !=
         common::kFixedOrigins.end();
}

// Names the one origin that asked instead of a wildcard, so the caller must have accepted `origin`
// first. Because the reply differs by origin, "vary" and "no-store" keep a cache from handing one
// origin's copy to another.
http::Response with_workspace_cors(http::Response response, const std::string& origin) {
  response.set("access-control-allow-origin", origin);
  response.set("access-control-allow-methods", "GET");
  response.set("access-control-allow-private-network", "true");
  response.set("vary", "Origin");
  response.set("cache-control", "no-store");
  return response;
}

// An exception that common::as_error recognises carries text meant for the user and becomes a 400.
// For others the client gets just `abnormal_message`; the real cause goes to the error output, and
// only when `print_abnormal` is set.
http::Response operation_failure(std::exception_ptr failure, std::string_view abnormal_message,
                                 bool print_abnormal) {
  if (auto error = common::as_error(failure)) return http::error(400, error->joined());
  if (print_abnormal) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      common::print_error_line(e.what());
    } catch (...) {
      common::print_error_line("unknown failure");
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
    // The job is moved to a pool thread while this coroutine waits, so `work` has to own its data
    // or share it in a way that holds across threads. An exception thrown by the job comes out of
    // this co_await.
    reply.emplace(co_await http::offload(*context.pool, std::move(work)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return operation_failure(failure, abnormal_message, print_abnormal);
  co_return std::move(*reply);
}

// "id", "name" and "updated" of every stored project, newest first.
common::json project_summaries(const std::filesystem::path& root) {
  common::json out = common::json::array();
  for (const auto& record : project::list(root)) {
    common::json summary;
    for (const char* key : {"id", "name", "updated"}) summary[key] = common::arg(record, key);
    out.push_back(std::move(summary));
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which percent_decoded uses as its test before
// it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" followed by two hex digits becomes that byte; the result is
// read as UTF-8 with invalid sequences replaced.
std::string percent_decoded(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: in "%41" i + 2 is 2 and the size is 3, so it decodes, while a
    // trailing "%4" is kept as written. A "+" also stays a plus sign.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the byte for "/". Characters outside ASCII arrive as
      // several such bytes, which is why UTF-8 is checked on the whole result and not per byte.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return common::lossy_utf8(bytes);
}

bool ends_with_zip(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values, and
  // the bytes of a UTF-8 name can be negative as plain char.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

// Imports a ZIP sent as the raw request body, with its name, board and optional revision in
// headers. The name and board are percent-encoded there so that they can hold characters outside
// ASCII.
http::asio::awaitable<http::Response> zip_import(const RouteContext& context, http::Request& request) {
  auto body = co_await request.read_body(kZipLimit);
  if (!body) {
    auto refused = http::error(413, "工程 ZIP 不能超过 64 MiB。");
    // The request was refused without taking in its whole body, so the reply also asks for the
    // connection to be closed instead of being used for another request.
    refused.close = true;
    co_return refused;
  }
  std::string name = percent_decoded(request.header("x-studio-project-name"));
  // A missing header decodes to an empty name and takes this default too, so the name given to
  // prepare_bytes ends with ".zip" in either case.
  if (!ends_with_zip(name)) name = "Quelor 工程.zip";
  std::string board = percent_decoded(request.header("x-studio-project-board"));
  std::optional<std::string> tag;
  // An absent or empty revision leaves `tag` without a value, so prepare_bytes can tell "no
  // revision" from a given one.
  if (auto revision = request.header("x-studio-resource-revision"); !revision.empty()) tag = revision;
  // The lambda is mutable because it moves `bytes` on; it can therefore run only once with the
  // archive in place.
  auto work = [app = context.app, bytes = std::move(*body), name, board, tag]() mutable {
    auto prepared = project::prepare_bytes(std::move(bytes), name, board, tag);
    // Taken after prepare_bytes, so preparing a large archive does not hold up other writers; just
    // the change to the store runs under the lock.
    std::lock_guard lock(app->write_lock);
    return http::json_reply(200, project::store(app->root, prepared.record, prepared.archive));
  };
  co_return co_await on_pool(context, std::move(work), "无法导入工程 ZIP。", false);
}

// A header holding a plain unsigned 64-bit decimal number, else `otherwise`.
std::uint64_t decimal_header(const http::Request& request, std::string_view name, std::uint64_t otherwise) {
  std::string text = request.header(name);
  std::uint64_t value = 0;
  // from_chars takes no leading space or plus sign and reports overflow. "12x" stops before the
  // end, and 18446744073709551616 is one past the largest value, so both give `otherwise`.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return otherwise;
  return value;
}

// Stores one piece of a larger resource. The body is the piece itself; the headers carry the
// digest, the total size and the position, and the reply is what source_assets::transfer returns.
http::asio::awaitable<http::Response> resource_chunk(const RouteContext& context, http::Request& request) {
  auto body = co_await request.read_body(kChunkLimit);
  if (!body) {
    auto refused = http::error(413, "资源分块超过 4 MiB。");
    refused.close = true;
    co_return refused;
  }
  std::string digest = request.header("x-studio-sha256");
  // A missing or malformed size is passed on as 0, so transfer cannot tell it from a stated size
  // of 0.
  std::uint64_t size = decimal_header(request, "x-studio-size", 0);
  // No valid position: the cache refuses a chunk without one.
  std::uint64_t offset = decimal_header(request, "x-studio-offset", std::numeric_limits<std::uint64_t>::max());
  auto work = [app = context.app, bytes = std::move(*body), digest, size, offset] {
    // Held for the whole transfer, so two chunks that arrive together are stored one after the
    // other.
    std::lock_guard lock(app->write_lock);
    source_assets::Chunk chunk{offset, bytes};
    return http::json_reply(200, source_assets::transfer(app->root, digest, size, chunk));
  };
  co_return co_await on_pool(context, std::move(work), "无法保存资源。", false);
}

// GET and OPTIONS of the documents fixed browser origins may read.
http::asio::awaitable<http::Response> cross_origin_document(const RouteContext& context,
                                                            http::Request& request,
                                                            const std::string& own_origin) {
  auto origin = request.header("origin");
  // A request without an Origin header is refused as well, because the reply has to name an
  // origin. The helper's own origin is accepted beside the fixed list.
  if (origin.empty() || (!is_fixed_origin(origin) && origin != own_origin)) {
    co_return http::error(403, "来源未授权。");
  }
  // This is the browser's preflight: it asks which method will follow, and GET is the only one
  // granted. The 204 needs the same CORS headers as the document, or the browser will not send the
  // GET.
  if (request.method() == "OPTIONS") {
    if (request.header("access-control-request-method") != "GET") {
      co_return http::error(405, "接口不支持此请求。");
    }
    co_return with_workspace_cors(http::empty(204), origin);
  }
  if (request.path() == kProjectsPath) {
    // Copies the root path into the job, so the pool thread does not go through `context` for it.
    auto list = [root = context.app->root] { return http::json_reply(200, project_summaries(root)); };
    co_return with_workspace_cors(co_await on_pool(context, std::move(list), "无法读取本机项目。", false), origin);
  }
  common::json probe = {{"studioSourceWorkspace", true}, {"version", common::kVersionNumber}};
  co_return with_workspace_cors(http::json_reply(200, probe), origin);
}

http::asio::awaitable<http::Response> json_operation(const RouteContext& context,
                                                     http::Request& request) {
  auto content_type = request.header("content-type");
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (content_type.size() < 16 || !content_type.starts_with("application/json")) {
    co_return http::error(400, "需要 JSON 请求。");
  }
  std::string path(request.path());
  // MCP calls get 46 MiB and the other operations 32 MiB. The limit is also the number shown in
  // the refusal.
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
  // The path and the parsed object are owned by the job, so dispatch does not depend on the
  // request while it runs on the pool.
  auto work = [app = context.app, path, object = std::move(*value)] {
    return app->dispatch(path, object);
  };
  // This is the one caller that prints abnormal failures: the client sees the same general text
  // for every operation, so the cause has to be found in the error output.
  co_return co_await on_pool(context, std::move(work), "本机助手处理请求失败。", true);
}

// Serves GET and HEAD alike: the start redirect, the health document and the assets found by path.
// Anything else is a 404.
http::Response read_reply(std::string_view path) {
  if (path == "/") {
    auto redirect = http::empty(303);
    redirect.set("location", "/web/source-workspace.html");
    return redirect;
  }
  if (path == "/api/health") return http::json_reply(200, health_document());
  if (const Asset* asset = find_asset(path)) {
    auto response = http::reply(asset->body, asset->content_type);
    // A prefix test again, so HTML with a charset parameter gets the policy as well. Other asset
    // types are sent without one.
    if (asset->content_type.starts_with("text/html")) {
      // Only our own page, the hosted Studio and the local development
      // origins may frame the page: no other site can click its buttons.
      // The page runs only its own script files: text that reaches it from
      // archives, AI tools or the engine can never run as script.
      std::string policy = "frame-ancestors 'self'";
      for (auto origin : common::kFixedOrigins) policy.append(" ").append(origin);
      policy.append("; script-src 'self'; object-src 'none'; base-uri 'none'");
      response.set("content-security-policy", policy);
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
  // Device paths leave here before the Host and origin checks below, so those do not apply to
  // them. The body limit depends on whether the request came in over TLS.
  if (path.starts_with("/api/flash/")) {
    co_return co_await device_route(context, tls_port, tls_port ? kDeviceBodyLimit : kMainBodyLimit, request);
  }

  auto port = std::to_string(tls_port.value_or(context.app->port));
  auto host = request.header("host");
  // The port must be present and match the listener in use: the TLS port if there is one, else the
  // app's port. A web page whose own domain name resolves to this machine sends that name as Host
  // and gets the 403.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    co_return http::error(403, "仅允许访问本机助手。");
  }
  std::string own_origin = (tls_port ? "https://" : "http://") + host;
  auto method = request.method();

  // Has to come before the same-origin test, which would refuse OPTIONS and knows nothing of the
  // fixed origins.
  if ((path == kProbePath || path == kProjectsPath) && (method == "GET" || method == "OPTIONS")) {
    co_return co_await cross_origin_document(context, request, own_origin);
  }
  if (method != "GET" && method != "HEAD") {
    auto fetch_site = request.header("sec-fetch-site");
    // Browsers attach Origin to a POST and page scripts cannot alter it, so a form or script on
    // another site fails here. Sec-Fetch-Site may be absent, since not every browser sends it, but
    // if present it must agree.
    if (method != "POST" || request.header("origin") != own_origin ||
        !(fetch_site.empty() || fetch_site == "same-origin")) {
      co_return http::error(403, "请从本机源码工作区操作。");
    }
    auto content_type = request.header("content-type");
    // "application/zip" has 15 characters and "application/json" 16, so another type of the same
    // length as the ZIP type cannot be JSON and gets the 400 at once. Types of other lengths go on
    // to json_operation, which accepts JSON or refuses them.
    if (path == kImportPath && content_type.size() == kZipType.size()) {
      if (content_type != kZipType) co_return http::error(400, "需要 JSON 请求。");
      co_return co_await zip_import(context, request);
    }
    if (path == kChunkPath && content_type == kChunkType) co_return co_await resource_chunk(context, request);
    co_return co_await json_operation(context, request);
  }
  co_return read_reply(path);
}

}  // namespace service
