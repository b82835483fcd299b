#include "drafts/call_body.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "drafts/local_files.h"

namespace drafts {
namespace {

using nlohmann::json;

// Bytes a file is read by: a multiple of 3, so that every chunk but the
// last encodes without padding, and small enough to stay in the cache
// between the read and the encoding.
constexpr std::size_t kReadChunk = 3 * 65536;

std::size_t encoded_size(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

void append_base64(Body& body, std::string_view bytes) {
  char* out = body.extend(encoded_size(bytes.size()));
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
}

// The file's bytes, read chunk by chunk and encoded as they come. Reads
// stop one byte past the limit.
void append_base64(Body& body, const LocalFile& file) {
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  std::size_t total = 0;
  for (;;) {
    std::size_t want = std::min(kReadChunk, file.limit + 1 - total);
    std::size_t got = common::read_full(file.fd.get(), chunk.get(), want);
    total += got;
    if (total > file.limit) throw common::Error(file.refusal);
    append_base64(body, std::string_view(chunk.get(), got));
    if (got < want) break;
  }
  if (total == 0 && file.refuse_empty) throw common::Error(file.refusal);
}

// Whether `text` can stand in a JSON string as it is and is long enough to
// be worth it: Base64 (letters, digits, "+", "/", "="). Tens of megabytes
// may go through here, so the loop has no early exit to branch on: a
// table lookup per byte, one test at the end.
bool plain_base64(const std::string& text) {
  static constexpr auto kAlphabet = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/' || c == '=';
    }
    return table;
  }();
  if (text.size() < 4096) return false;
  unsigned char all = 1;
  for (unsigned char c : text) all &= kAlphabet[c];
  return all != 0;
}

void append_member(Body& body, bool first, const std::string& key) {
  if (!first) body.append(",");
  body.append(common::dump(key));
  body.append(":");
}

void append_value(Body& body, const json& value) {
  if (value.is_string() && plain_base64(value.get_ref<const std::string&>())) {
    body.append("\"");
    body.append(value.get_ref<const std::string&>());
    body.append("\"");
  } else {
    body.append(common::dump(value));
  }
}

// The local content's member "key":"<Base64>".
void append_content(Body& body, bool first, Forwarded& forwarded) {
  append_member(body, first, forwarded.key);
  body.append("\"");
  if (forwarded.file) {
    append_base64(body, *forwarded.file);
  } else {
    append_base64(body, forwarded.bytes);
  }
  body.append("\"");
}

// The arguments as the writer orders them: the local content's member
// goes before the first key that sorts after it.
void append_arguments(Body& body, Forwarded& forwarded) {
  const json& arguments = forwarded.arguments;
  if (forwarded.key.empty() && !arguments.is_object()) return body.append(common::dump(arguments));
  body.append("{");
  bool first = true;
  bool content_written = forwarded.key.empty();
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!content_written && forwarded.key < it.key()) {
      append_content(body, first, forwarded);
      content_written = true;
      first = false;
    }
    append_member(body, first, it.key());
    append_value(body, *it);
    first = false;
  }
  if (!content_written) append_content(body, first, forwarded);
  body.append("}");
}

}  // namespace

void Body::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

char* Body::extend(std::size_t count) {
  if (count > capacity_ - size_) reserve(std::max(size_ + count, 2 * capacity_));
  char* at = data_.get() + size_;
  size_ += count;
  return at;
}

void Body::append(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

void write_call_body(Body& body, std::string_view tool, const json& arguments) {
  Forwarded forwarded = forwarded_arguments(tool, arguments);
  body.clear();
  // Room for the local content's Base64 at once: growing the body would
  // copy all that is written so far.
  std::size_t content = forwarded.file ? std::min(forwarded.file->expected, forwarded.file->limit)
                                       : forwarded.bytes.size();
  body.reserve(encoded_size(content) + 4096);
  body.append("{\"arguments\":");
  append_arguments(body, forwarded);
  body.append(",\"operation\":");
  body.append(common::dump(std::string(tool)));
  body.append("}");
}

}  // namespace drafts
