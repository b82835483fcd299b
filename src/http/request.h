// One request as a handler sees it: the header, read already, and the body,
// read only when the handler asks with the limit it chooses.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/asio.h"

namespace http {

using Header = beast::http::request_header<>;

// The first value of the header `name` when every byte of it is visible
// ASCII (0x20-0x7E) or a tab; "" when absent or any other byte occurs.
std::string header(const beast::http::fields& fields, std::string_view name);

class Request {
 public:
  // Reads the body with a limit; nullopt when it is longer than the limit
  // or broken off. Supplied by the connection.
  using BodyReader = std::function<asio::awaitable<std::optional<std::string>>(std::size_t)>;

  Request(const Header& header, bool has_body, BodyReader reader);

  std::string_view method() const;
  std::string_view target() const;
  // The target up to '?', neither decoded nor normalised.
  std::string_view path() const;
  std::string header(std::string_view name) const;

  // True when the request announced a body (a length above 0 or chunks).
  bool has_body() const { return has_body_; }
  // True once read_body was called; a body left unread ends the connection.
  bool body_read() const { return body_read_; }

  // Reads the whole body; a body of exactly `limit` bytes is accepted.
  // Answers "100 Continue" first when the client asked for it.
  asio::awaitable<std::optional<std::string>> read_body(std::size_t limit);

 private:
  const Header& header_;
  bool has_body_;
  bool body_read_ = false;
  BodyReader reader_;
};

}  // namespace http
