// A reply as handlers build it. The body is a view kept alive by `owner`
// until the connection has written it, so static assets, owned archives
// and pooled frame buffers are all sent without a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace http {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::shared_ptr<const void> owner;                         // keeps `body` alive
  std::string_view body;
  bool close = false;  // end the connection after this reply

  void set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name` (compared ignoring ASCII case), or "".
  std::string_view get(std::string_view name) const;
};

// A reply that owns `body`.
Response owned(int status, std::string content_type, std::string body);

// A JSON reply: the bare value, content type "application/json".
Response json_reply(int status, const common::json& value);

// {"error": message} with `status`, content type "application/json".
Response error(int status, std::string_view message);

// An empty reply (204 and the like).
Response empty(int status);

// Binary replies: status 200 with "cache-control: no-store" and
// "x-content-type-options: nosniff".
Response reply(std::string archive);  // "application/zip"
Response reply(std::shared_ptr<const std::vector<unsigned char>> frame);  // octet-stream
Response reply(std::string_view borrowed, std::string_view content_type);

}  // namespace http
