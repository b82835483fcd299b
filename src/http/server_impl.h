// Template members of http::Server; included by server.h only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>
#include <exception>

#include "http/appended_body.h"

namespace http {

namespace detail {

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Read-ahead room while a request body is read.
inline constexpr std::size_t kBodyReadBuffer = 1 << 20;

// Status line and headers of `response` for a request that keeps the
// connection when `keep_alive`.
beast::http::response<beast::http::empty_body> head_of(const Response& response, bool keep_alive);

bool wants_continue(const Header& header);

// The reply a handler that threw gets; also printed on standard error.
Response handler_failure(std::exception_ptr error);

// After a reply that left request bytes unread: reads and drops what the
// client still sends (bounded in time and size), so that closing does not
// reset the connection before the client has read the reply.
asio::awaitable<void> discard_input(beast::tcp_stream& stream);

}  // namespace detail

template <class Listener>
asio::awaitable<void> Server::serve(Listener& listener) {
  close_listener_ = [&listener] { listener.close(); };
  while (!stopping_) {
    std::optional<tcp::socket> socket;
    try {
      socket.emplace(co_await listener.accept());
    } catch (...) {
      break;  // the listener was closed
    }
    auto connection = std::make_shared<Connection>(socket->get_executor());
    add(connection);
    asio::co_spawn(connection->executor,
                   session(listener, std::move(*socket), connection), asio::detached);
  }
  close_listener_ = nullptr;
  listener.close();
  co_await drain();
}

template <class Listener>
asio::awaitable<void> Server::session(Listener& listener, tcp::socket socket,
                                      std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  // Replies go out as header and body writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto stream = co_await listener.handshake(std::move(socket));
  if (stream) {
    connection->close_now = [&stream] { beast::get_lowest_layer(*stream).close(); };
    beast::flat_buffer buffer;
    Next next = Next::close;
    try {
      do {
        next = co_await exchange(*stream, buffer, *connection);
      } while (next == Next::keep_alive);
    } catch (...) {
      // A broken connection ends here; nothing else is affected.
    }
    auto& lowest = beast::get_lowest_layer(*stream);
    ignored.clear();
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (next == Next::linger) co_await detail::discard_input(lowest);
    lowest.close();
  }
  connection->open = false;
  connection->close_now = nullptr;
  remove(connection);
}

template <class Stream>
asio::awaitable<Server::Next> Server::exchange(Stream& stream, beast::flat_buffer& buffer,
                                       Connection& connection) {
  namespace bh = beast::http;
  auto& lowest = beast::get_lowest_layer(stream);
  connection.idle = true;
  if (stopping_) co_return Next::close;
  bh::request_parser<detail::AppendedBody> parser;
  parser.body_limit(boost::none);  // each handler sets its own limit
  lowest.expires_after(timeouts_.header);
  auto [read_error, header_bytes] = co_await bh::async_read_header(stream, buffer, parser, detail::kTuple);
  lowest.expires_never();
  connection.idle = false;
  if (read_error) co_return Next::close;

  const auto& header = parser.get();
  // A Transfer-Encoding that does not end in chunked leaves the body's end
  // unknown: reading on would take the body for the next request.
  bool undelimited = header.find(bh::field::transfer_encoding) != header.end() && !parser.chunked();
  bool has_body = undelimited || parser.chunked() || parser.content_length().value_or(0) > 0;
  bool body_failed = false;
  Request::BodyReader reader = [&](std::size_t limit) -> asio::awaitable<std::optional<std::string>> {
    if (undelimited || (parser.content_length() && *parser.content_length() > limit)) {
      body_failed = true;
      co_return std::nullopt;
    }
    lowest.expires_after(timeouts_.transfer);
    if (detail::wants_continue(header)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), detail::kTuple);
      if (ec) {
        body_failed = true;
        co_return std::nullopt;
      }
    }
    parser.body_limit(limit);
    // Beast reads only into the buffer's free capacity: without room, a
    // large body arrives 512 bytes per system call.
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        parser.content_length().value_or(detail::kBodyReadBuffer), detail::kBodyReadBuffer)));
    auto [ec, n] = co_await bh::async_read(stream, buffer, parser, detail::kTuple);
    buffer.shrink_to_fit();
    lowest.expires_never();
    if (ec) {
      body_failed = true;
      co_return std::nullopt;
    }
    co_return std::move(parser.get().body());
  };
  Request request(header, has_body, std::move(reader));

  Response response;
  try {
    if (undelimited) {
      response = http::error(400, invalid_request_);
    } else {
      response = co_await handler_(request);
    }
  } catch (...) {
    response = detail::handler_failure(std::current_exception());
  }
  bool unread_input = body_failed || (has_body && !request.body_read());
  bool keep_alive = header.keep_alive() && !response.close && !unread_input && !stopping_;
  auto head = detail::head_of(response, keep_alive);
  bh::response_serializer<bh::empty_body> serializer(head);
  lowest.expires_after(timeouts_.transfer);
  auto [head_error, head_bytes] = co_await bh::async_write_header(stream, serializer, detail::kTuple);
  if (head_error) co_return Next::close;
  if (request.method() != "HEAD" && !response.body.empty()) {
    auto [body_error, body_bytes] =
        co_await asio::async_write(stream, asio::buffer(response.body), detail::kTuple);
    if (body_error) co_return Next::close;
  }
  lowest.expires_never();
  if (keep_alive) co_return Next::keep_alive;
  co_return unread_input ? Next::linger : Next::close;
}

}  // namespace http
