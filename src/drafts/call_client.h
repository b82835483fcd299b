// The MCP server's HTTP client: posts MCP calls to /api/mcp/call on the
// running service at 127.0.0.1:<port>.
//
// One transfer handle for the whole run, so the connection is reused. No
// proxy of any kind (neither configured nor from the environment), no
// redirects, 125 s per request from connecting until the body is read,
// and exactly the headers Origin and Content-Type besides Host and
// Content-Length (libcurl's own Accept and Expect are removed, so a large
// body is sent at once). Not thread-safe: one caller, one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace drafts {

inline constexpr long kCallTimeoutMs = 125'000;

struct CallReply {
  long status = 0;
  std::string body;
};

class CallClient {
 public:
  // Throws common::Error when the handle cannot be built.
  explicit CallClient(std::uint16_t port);
  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  // "http://127.0.0.1:<port>": the call URL's prefix and the Origin.
  const std::string& base() const { return base_; }

  // POSTs `body` (JSON text); throws common::Error with the client's
  // error text on a transport failure. Any HTTP status is a reply.
  CallReply post(std::string_view body);

 private:
  struct Handle;
  std::string base_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace drafts
