/*
 * Builds replies in which the body view travels with the storage behind it. Text and archives move
 * into a shared string and a frame shares the caller's vector, but a borrowed view gets no owner,
 * so its bytes must outlive the write. JSON and error replies go through owned, binary ones
 * through add_binary_headers.
 */
#include "http/response.h"

#include <strings.h>

namespace http {
namespace {

void add_binary_headers(Response& response, std::string_view content_type) {
  response.set("content-type", std::string(content_type));
  response.set("cache-control", "no-store");
  response.set("x-content-type-options", "nosniff");
}

}  // namespace

std::string_view Response::get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Comparing sizes first keeps "content" from matching "content-type" and bounds the
    // comparison, as a view need not end in a null.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

Response owned(int status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.set("content-type", std::move(content_type));
  auto holder = std::make_shared<const std::string>(std::move(body));
  // The view is taken after the move because a short string keeps its bytes inside the object,
  // where an earlier view would dangle.
  response.body = *holder;
  response.owner = std::move(holder);
  return response;
}

Response json_reply(int status, const common::json& value) {
  return owned(status, "application/json", common::dump(value));
}

Response error(int status, std::string_view message) {
  return json_reply(status, common::json{{"error", message}});
}

Response empty(int status) {
  Response response;
  response.status = status;
  return response;
}

Response reply(std::string archive) {
  Response response;
  auto holder = std::make_shared<const std::string>(std::move(archive));
  response.body = *holder;
  response.owner = std::move(holder);
  add_binary_headers(response, "application/zip");
  return response;
}

Response reply(std::shared_ptr<const std::vector<unsigned char>> frame) {
  Response response;
  // A null frame gives an empty body, still with status 200.
  if (frame) {
    response.body =
        std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size());
  }
  response.owner = std::move(frame);
  add_binary_headers(response, "application/octet-stream");
  return response;
}

Response reply(std::string_view borrowed, std::string_view content_type) {
  Response response;
  response.body = borrowed;
  add_binary_headers(response, content_type);
  return response;
}

}  // namespace http
