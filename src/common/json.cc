#include "common/json.h"

#include <string>
#include <vector>

namespace common {
namespace {

// Brackets nest deeper than the limit? Scans outside strings only; the
// parser itself rejects anything malformed afterwards.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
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
  std::vector<std::string_view> values;
};

bool followed_by_colon(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at < text.size() && text[at] == ':';
}

std::optional<Lifted> lift_long_strings(std::string_view text) {
  if (text.size() < kLiftBytes || text.find("\\u0000") != std::string_view::npos) return std::nullopt;
  Lifted out;
  std::size_t copied = 0;
  std::size_t start = 0;
  bool in_string = false;
  bool plain = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        start = i + 1;
        plain = true;
      }
      continue;
    }
    if (c == '\\') {
      plain = false;
      ++i;  // the escaped character
    } else if (c == '"') {
      in_string = false;
      if (plain && i - start >= kLiftBytes && !followed_by_colon(text, i + 1)) {
        out.skeleton.append(text.substr(copied, start - copied));
        out.skeleton += std::string(1, '\\') + "u0000" + std::to_string(out.values.size());
        out.values.push_back(text.substr(start, i - start));
        copied = i;
      }
    } else if (c < 0x20 || c > 0x7e) {
      plain = false;
    }
  }
  if (out.values.empty()) return std::nullopt;
  out.skeleton.append(text.substr(copied));
  return out;
}

void restore(json& value, const std::vector<std::string_view>& values) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!s.empty() && s[0] == '\0') s.assign(values.at(std::stoul(s.substr(1))));
  } else if (value.is_structured()) {
    for (auto& item : value) restore(item, values);
  }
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

std::optional<json> parse(std::string_view text) {
  // The parser takes a NUL byte for the end of its input.
  if (text.find('\0') != std::string_view::npos || too_deep(text)) return std::nullopt;
  std::optional<Lifted> lifted = lift_long_strings(text);
  std::string_view parsed = lifted ? std::string_view(lifted->skeleton) : text;
  json value = json::parse(parsed.begin(), parsed.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (lifted) restore(value, lifted->values);
  return value;
}

std::optional<json> parse_first(std::string_view text, int max_depth) {
  json value;
  DepthLimitedSax sax(value, max_depth);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/false);
  if (!ok || sax.failed()) return std::nullopt;
  return value;
}

}  // namespace common
