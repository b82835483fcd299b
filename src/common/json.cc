#include "common/json.h"
#include "common/json_owned.h"

#include <string>
#include <utility>
#include <vector>

namespace common {
namespace {

// The index of the quote that closes the string whose text begins at
// `at` (text.size() when none does); `plain` tells whether the text is
// printable ASCII without a backslash. A string without escapes, the
// common case and the long one, is found with one search and one pass.
std::size_t string_end(std::string_view text, std::size_t at, bool& plain) {
  std::size_t quote = text.find('"', at);
  if (quote == std::string_view::npos) quote = text.size();
  // Written without an early exit, so that the compiler checks many bytes
  // at a time.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char bad = 0;
  for (std::size_t i = at; i < quote; ++i) {
    unsigned char c = bytes[i];
    bad |= static_cast<unsigned char>((c == '\\') | (static_cast<unsigned char>(c - 0x20) > 0x5e));
  }
  plain = bad == 0;
  if (plain) return quote;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// Brackets nest deeper than the limit? Scans outside strings only; the
// parser itself rejects anything malformed afterwards.
bool too_deep(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      bool plain = false;
      i = string_end(text, i + 1, plain);
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The DOM builder of the library with a nesting limit.
class DepthLimitedSax {
 public:
  DepthLimitedSax(json& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return ++depth_ <= max_depth_ && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= max_depth_ && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    failed_ = true;
    return dom_.parse_error(position, token, e);
  }
  bool failed() const { return failed_ || depth_ > max_depth_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int max_depth_;
  int depth_ = 0;
  bool failed_ = false;
};

// Long plain string values (Base64 payloads, typically) are cut out of the
// text before the parser sees it and set afterwards as they are: the
// parser copies a string byte by byte into a growing buffer, which for
// tens of MiB costs more than all the rest of a request. "Plain" means
// printable ASCII without quote or backslash, so the value is exactly the
// text between the quotes. Each lifted value leaves a placeholder string,
// NUL and its index, which no text holding no "\u0000" can contain.
constexpr std::size_t kLiftBytes = 64 * 1024;

struct Lifted {
  std::string skeleton;
  std::vector<std::pair<std::size_t, std::size_t>> values;  // offset, length
};

bool followed_by_colon(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at < text.size() && text[at] == ':';
}

std::optional<Lifted> lift_long_strings(std::string_view text) {
  if (text.size() < kLiftBytes || text.find("\\u0000") != std::string_view::npos) return std::nullopt;
  Lifted out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t start = i + 1;
    bool plain = false;
    i = string_end(text, start, plain);
    if (i < text.size() && plain && i - start >= kLiftBytes && !followed_by_colon(text, i + 1)) {
      out.skeleton.append(text.substr(copied, start - copied));
      out.skeleton += std::string(1, '\\') + "u0000" + std::to_string(out.values.size());
      out.values.emplace_back(start, i - start);
      copied = i;
    }
  }
  if (out.values.empty()) return std::nullopt;
  out.skeleton.append(text.substr(copied));
  return out;
}

// Puts the lifted values back in place of their placeholders, copied out
// of `text`; the longest of them takes over `text` itself when `reuse`, so
// a payload of tens of MiB is moved within its buffer rather than copied
// into fresh memory.
class Restorer {
 public:
  Restorer(const Lifted& lifted, std::string_view text) : lifted_(lifted), text_(text) {
    for (std::size_t i = 1; i < lifted.values.size(); ++i) {
      if (lifted.values[i].second > lifted.values[longest_].second) longest_ = i;
    }
  }

  void restore(json& value) {
    if (value.is_string()) {
      auto& s = value.get_ref<std::string&>();
      if (s.empty() || s[0] != '\0') return;
      std::size_t index = std::stoul(s.substr(1));
      auto [offset, length] = lifted_.values.at(index);
      if (index == longest_) {
        slot_ = &s;
      } else {
        s.assign(text_.substr(offset, length));
      }
    } else if (value.is_structured()) {
      for (auto& item : value) restore(item);
    }
  }

  // After restore: the longest value, taken from `owner` when given (the
  // buffer `text` views), else copied.
  void finish(std::string* owner) {
    if (!slot_) return;
    auto [offset, length] = lifted_.values[longest_];
    if (!owner) {
      slot_->assign(text_.substr(offset, length));
      return;
    }
    owner->erase(0, offset);
    owner->resize(length);
    *slot_ = std::move(*owner);
  }

 private:
  const Lifted& lifted_;
  std::string_view text_;
  std::size_t longest_ = 0;
  std::string* slot_ = nullptr;
};

std::optional<json> parse_text(std::string_view text, std::string* owner) {
  // The parser takes a NUL byte for the end of its input.
  if (text.find('\0') != std::string_view::npos || too_deep(text)) return std::nullopt;
  std::optional<Lifted> lifted = lift_long_strings(text);
  std::string_view parsed = lifted ? std::string_view(lifted->skeleton) : text;
  json value = json::parse(parsed.begin(), parsed.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (lifted) {
    Restorer restorer(*lifted, text);
    restorer.restore(value);
    restorer.finish(owner);
  }
  return value;
}

}  // namespace

const json& arg(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_non_negative_integer(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (!is_non_negative_integer(value)) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::optional<std::string> text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse(std::string_view text) { return parse_text(text, nullptr); }

std::optional<json> parse_owned(std::string text) { return parse_text(text, &text); }

std::optional<json> parse_first(std::string_view text, int max_depth) {
  json value;
  DepthLimitedSax sax(value, max_depth);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/false);
  if (!ok || sax.failed()) return std::nullopt;
  return value;
}

}  // namespace common
