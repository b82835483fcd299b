/*
 * Performs one blocking GET per call through libcurl and supplies the URL, user-agent and error
 * helpers around it. CurlClient::get creates a new easy handle, applies the whole policy to it and
 * runs the transfer. During the transfer on_body fills a Sink and on_progress polls the caller's
 * cancel flag. The libcurl result code and the Sink together then decide between a Response and a
 * thrown common::Error.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "common/constants.h"
#include "fetch/fetch.h"
#include "fetch/origin.h"

namespace fetch {
namespace {

// on_body keeps body.size() at or below max_body, so the subtraction that computes the remaining
// room cannot wrap around.
struct Sink {
  std::size_t max_body;
  std::string body;
  bool over_limit = false;
};

// libcurl passes 1 as the unnamed size argument, so count is the chunk length in bytes. With
// max_body 10 and 8 bytes held, a chunk of 5 leaves room for 2: two bytes are appended, over_limit
// is set and the transfer stops. A body of exactly 10 bytes passes, because the test is strictly
// greater.
std::size_t on_body(char* data, std::size_t, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t room = sink->max_body - sink->body.size();
  if (count > room) {
    sink->body.append(data, room);
    sink->over_limit = true;
    return 0;  // Anything but `count` ends the transfer.
  }
  sink->body.append(data, count);
  return count;
}

// A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which get reports as
// a cancelled download.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Applies one option; a refused option is a programming or build fault
// worth reporting rather than a silently weaker request.
template <class T>
void set(CURL* curl, CURLoption option, T value) {
  // curl_easy_setopt is variadic and converts nothing, so T must already be the type the option
  // expects. That is why numeric options are passed as long, such as 1L.
  CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw common::Error("HTTP 客户端设置失败。", {curl_easy_strerror(code)});
  }
}

}  // namespace

void global_init() {
  static std::once_flag once;
  // If the callable throws, the once flag stays unset, so a later call tries the initialisation
  // again.
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw common::Error("HTTP 客户端初始化失败。", {curl_easy_strerror(code)});
    }
  });
}

const std::string& user_agent() {
  // Built on first use and kept until exit, so the c_str() pointer that get hands to libcurl stays
  // valid.
  static const std::string agent = "quelor-studio/" + std::string(common::kVersion);
  return agent;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F from becoming negative table indexes. Byte
  // 0xE4 splits into 14 and 4 and gives "%E4". A '%' in the input is encoded too unless keep lists
  // it, so encoding twice turns "%20" into "%2520".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escape(std::string_view text) { return percent_encode(text, "-._~"); }

common::Error status_error(const Request& request, long status) {
  return common::Error(fmt::format("服务器返回 HTTP {}：{}", status, request.url));
}

CurlClient::CurlClient() { global_init(); }

Response CurlClient::get(const Request& request) {
  // Declared before the handle, which points at both until it is cleaned up.
  Sink sink{request.max_body, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw common::Error("无法创建 HTTP 客户端。");
  CURL* curl = handle.get();
  // Decided once from the request URL; it permits plain HTTP for the first hop and turns proxies
  // off. Redirect targets remain HTTPS only, even when the first hop is loopback.
  const bool loopback = is_loopback_url(request.url);

  set(curl, CURLOPT_URL, request.url.c_str());
  set(curl, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
  set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  set(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_USERAGENT, request.user_agent ? request.user_agent->c_str() : user_agent().c_str());
  // The loopback stand-in is on this machine; a proxy from the environment
  // could not reach it.
  if (loopback) set(curl, CURLOPT_NOPROXY, "*");
  set(curl, CURLOPT_ERRORBUFFER, error_text);
  set(curl, CURLOPT_WRITEFUNCTION, &on_body);
  set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  // libcurl leaves progress callbacks off by default, so NOPROGRESS must be cleared for
  // on_progress to run. The const_cast only satisfies the void* parameter; on_progress reads the
  // flag as const.
  if (request.cancel != nullptr) {
    set(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(curl, CURLOPT_XFERINFODATA,
        const_cast<void*>(static_cast<const void*>(request.cancel)));
    set(curl, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode code = curl_easy_perform(curl);
  // A write error that on_body caused by reaching the cap counts as a result: the caller gets the
  // first max_body bytes with over_limit set. Other failures throw.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.over_limit)) {
    if (code == CURLE_ABORTED_BY_CALLBACK) throw common::Error("下载已取消。");
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw common::Error(fmt::format("请求 {} 失败", request.url), {reason});
  }
  Response response;
  // Replies such as 404 also arrive here, since libcurl treats them as completed transfers;
  // callers must check ok() themselves.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  response.over_limit = sink.over_limit;
  return response;
}

}  // namespace fetch
