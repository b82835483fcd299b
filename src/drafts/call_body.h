// The body of one /api/mcp/call request, written byte for byte as
// common::dump writes {"arguments": …, "operation": …}, with the local
// content a tool names (see local_files.h) encoded as Base64 straight
// into its place: no copy of the file, of its Base64 or of the body.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drafts {

// A byte buffer that keeps its memory between calls and never clears
// what it is about to overwrite (a std::string would zero tens of
// megabytes before the Base64 is written over them).
class Body {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Room for `capacity` bytes in all; the bytes written stay.
  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  // `count` more bytes at the end, not yet written: the caller fills them.
  char* extend(std::size_t count);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Replaces `body` with the call body of `tool` with `arguments`, after the
// local-file step (forwarded_arguments). Throws common::Error with the
// step's message, or the system's when a named file cannot be read.
void write_call_body(Body& body, std::string_view tool, const nlohmann::json& arguments);

}  // namespace drafts
