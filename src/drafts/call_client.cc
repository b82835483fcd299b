#include "drafts/call_client.h"

#include <curl/curl.h>

#include "common/error.h"

namespace drafts {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

struct CallClient::Handle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;  // of the reply being read
  std::size_t last_size = 0;  // of the last reply

  ~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

CallClient::CallClient(std::uint16_t port)
    : base_("http://127.0.0.1:" + std::to_string(port)), handle_(std::make_unique<Handle>()) {
  auto& h = *handle_;
  h.curl = curl_easy_init();
  if (!h.curl) throw common::Error("无法创建 HTTP 客户端。");
  for (std::string line : {"Origin: " + base_, std::string("Content-Type: application/json"),
                           std::string("Accept:"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(h.headers, line.c_str());
    if (!next) throw common::Error("无法创建 HTTP 客户端。");
    h.headers = next;
  }
  std::string url = base_ + "/api/mcp/call";
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode code) {
    if (rc == CURLE_OK) rc = code;
  };
  set(curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h.curl, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, kCallTimeoutMs));
  set(curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h.curl, CURLOPT_POST, 1L));
  set(curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers));
  set(curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, h.error));
  // Replies run to tens of kilobytes and submissions to tens of
  // megabytes: larger buffers than libcurl's own (16 KiB in, 64 KiB out)
  // take each in a few system calls and waits instead of hundreds.
  set(curl_easy_setopt(h.curl, CURLOPT_BUFFERSIZE, 256L * 1024));
  set(curl_easy_setopt(h.curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024));
  // Without a callback of our own libcurl would write the reply to
  // standard output, in the middle of the protocol stream.
  set(curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect));
  set(curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &h.body));
  if (rc != CURLE_OK) throw common::Error("无法创建 HTTP 客户端。", {curl_easy_strerror(rc)});
}

CallClient::~CallClient() = default;

CallReply CallClient::post(std::string_view body) {
  auto& h = *handle_;
  h.body.clear();
  h.body.reserve(h.last_size);  // replies to one tool tend to be alike in size
  h.error[0] = '\0';
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc != CURLE_OK) throw common::Error(h.error[0] ? h.error : curl_easy_strerror(rc));
  CallReply reply;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &reply.status);
  h.last_size = h.body.size();
  reply.body = std::move(h.body);
  return reply;
}

}  // namespace drafts
