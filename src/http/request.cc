/*
 * Gives a handler access to a parsed header and passes body reads on to the connection's reader.
 * The header is held by reference and the views point into it, so they last only as long as the
 * connection's parser.
 */
#include "http/request.h"

namespace http {

std::string header(const beast::http::fields& fields, std::string_view name) {
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return {};
  auto value = it->value();
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
  }
  return std::string(value.data(), value.size());
}

Request::Request(const Header& header, bool has_body, BodyReader reader)
    : header_(header), has_body_(has_body), reader_(std::move(reader)) {}

std::string_view Request::method() const {
  auto m = header_.method_string();
  return {m.data(), m.size()};
}

std::string_view Request::target() const {
  auto t = header_.target();
  return {t.data(), t.size()};
}

std::string_view Request::path() const {
  auto t = target();
  // Without a '?', find gives npos and substr keeps the whole target: "/a?b=1" and "/a" both yield
  // "/a".
  return t.substr(0, t.find('?'));
}

std::string Request::header(std::string_view name) const { return http::header(header_, name); }

asio::awaitable<std::optional<std::string>> Request::read_body(std::size_t limit) {
  // Set even if the read then fails; exchange tracks failures separately in body_failed.
  body_read_ = true;
  if (!has_body_) co_return std::string();
  co_return co_await reader_(limit);
}

}  // namespace http
