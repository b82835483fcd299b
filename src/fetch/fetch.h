// Outgoing HTTP GET for downloads from the hosted origin.
//
// What is downloaded (default libraries, firmware) ends up on devices, so
// the policy is strict and not left to the library's defaults: HTTPS only,
// with certificate and host verification; plain HTTP only to the loopback
// origin of the download test hook (origin.h); redirects followed only
// when the caller allows them, at most that many, and only to HTTPS; a
// total time-out that covers the body; a cap on the body enforced while it
// streams, so an oversized reply is never held whole.
//
// `Client` is the seam: tests substitute it. `CurlClient` is thread-safe
// (each call uses its own transfer handle).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fetch {

struct Request {
  std::string url;
  // Body bytes kept; a longer body sets Response::over_limit and ends the
  // transfer early.
  std::size_t max_body = 0;
  // The whole request, reading of the body included.
  std::chrono::milliseconds timeout{12000};
  // Connection set-up alone; zero leaves only `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // Zero: a redirect reply is answered as it is. Otherwise at most this
  // many are followed, each only to HTTPS.
  long max_redirects = 0;
  // When set and true, the transfer ends with an error at the next
  // progress tick (used by shutdown).
  const std::atomic<bool>* cancel = nullptr;
  // The User-Agent header; unset: user_agent().
  std::optional<std::string> user_agent;
};

struct Response {
  long status = 0;
  std::string body;          // at most Request::max_body bytes
  bool over_limit = false;   // the server sent more than Request::max_body
  bool ok() const { return status >= 200 && status <= 299; }
};

class Client {
 public:
  virtual ~Client() = default;
  // Throws common::Error on a transport failure; an HTTP status of any
  // kind is not one.
  virtual Response get(const Request& request) = 0;
};

class CurlClient final : public Client {
 public:
  CurlClient();
  Response get(const Request& request) override;
};

// curl_global_init, once per process; later calls do nothing. Thread-safe,
// but best called by main before any thread starts. curl_global_cleanup is
// never called: detached users may still run at exit.
void global_init();

// "quelor-studio/<version>", sent with every request.
const std::string& user_agent();

// `text` percent-encoded: every byte but ASCII letters, digits and the
// bytes of `keep` becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep);

// `text` percent-encoded for a URL query value: every byte but ASCII
// letters, digits and "-._~" becomes %XX (upper-case hex).
std::string escape(std::string_view text);

// The error for a reply whose status is not a success.
common::Error status_error(const Request& request, long status);

}  // namespace fetch
