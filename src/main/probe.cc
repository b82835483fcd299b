/*
 * Asks a local port for its health document and decides whether the answer comes from this
 * service. The transfer gathers the body through collect, and healthy_answer then judges status
 * and content; a failure on the way counts as no running instance.
 */
#include "main/probe.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/constants.h"
#include "common/json.h"

namespace service {
namespace {

constexpr std::size_t kMaxHealthBody = 64 * 1024;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  // Returning less than n makes curl_easy_perform fail, so a body of 65536 bytes passes and one
  // more byte yields false.
  if (body->size() + n > kMaxHealthBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

}  // namespace

bool healthy_answer(long status, std::string_view body) {
  if (status < 200 || status > 299) return false;
  auto doc = common::parse(body);
  if (!doc) return false;
  return common::arg(*doc, "status") == "ok" &&
         common::arg(*doc, "runtime") == common::kRuntimeTag &&
         common::is_non_negative_integer(common::arg(*doc, "sourceWorkspace"));
}

bool running_assistant(std::uint16_t port) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // "*" turns proxies off for all hosts, including those set in the environment.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 1000L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return healthy_answer(status, body);
}

}  // namespace service
