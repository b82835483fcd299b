#include "drafts/reply_text.h"

#include <cstdint>
#include <cstring>

#include "common/json.h"

namespace drafts {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Whether some byte of `w` is below `n` (n <= 128; bytes from 0x80 never count).
bool has_below(std::uint64_t w, unsigned n) { return ((w - kOnes * n) & ~w & kHigh) != 0; }

bool has_byte(std::uint64_t w, unsigned char c) { return has_below(w ^ (kOnes * c), 1); }

// Whether the eight bytes at `p` need the writer's care: a quote, a
// backslash, a control byte, or (with `ascii_only`) any byte from 0x80.
bool needs_care(const char* p, bool ascii_only) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (ascii_only && (w & kHigh)) || has_byte(w, '"') || has_byte(w, '\\') || has_below(w, 0x20);
}

// The length of the well-formed UTF-8 sequence (from 0x80) at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  auto in = [](unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; };
  unsigned char lead = byte(0);
  if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The escape the writer uses for a byte below 0x20, or 0 for \u00xx.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A recursive scan; every method advances `at_` past what it accepted.
// Bytes from 0x80 are accepted only inside strings, as well-formed UTF-8.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  bool whole() { return value(0) && at_ == text_.size(); }

 private:
  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return integer();
    }
  }

  bool object(int depth) {
    if (depth > common::kMaxJsonDepth) return false;
    ++at_;
    if (take('}')) return true;
    std::string_view last;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!string(&key) || (!first && !(last < key)) || !take(':') || !value(depth)) return false;
      last = key;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(int depth) {
    if (depth > common::kMaxJsonDepth) return false;
    ++at_;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // A string in the writer's escapes. A key (`key` set) must have none,
  // so that its bytes are the ones the objects are ordered by. Runs
  // without a quote, a backslash or a control byte go eight bytes at a
  // time; the UTF-8 is checked once the string's end is known (an escape
  // is ASCII, and no byte of a well-formed sequence is).
  bool string(std::string_view* key) {
    if (!take('"')) return false;
    std::size_t begin = at_;
    while (at_ < text_.size()) {
      while (at_ + 8 <= text_.size() && !needs_care(text_.data() + at_, false)) at_ += 8;
      if (at_ >= text_.size()) break;
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        std::string_view content = text_.substr(begin, at_ - begin);
        if (!utf8(content)) return false;
        if (key) *key = content;
        ++at_;
        return true;
      }
      if (c < 0x20 || (c == '\\' && (key || !escape()))) return false;
      if (c != '\\') ++at_;
    }
    return false;
  }

  static bool utf8(std::string_view text) {
    const char* p = text.data();
    auto continuation = [p](std::size_t i) { return (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80; };
    std::size_t at = 0;
    while (at < text.size()) {
      std::uint64_t w;
      if (at + 8 <= text.size() && (std::memcpy(&w, p + at, 8), (w & kHigh) == 0)) {
        at += 8;
        continue;
      }
      auto lead = static_cast<unsigned char>(p[at]);
      if (lead < 0x80) {
        ++at;
      } else if (lead >= 0xE1 && lead <= 0xEC && at + 2 < text.size() && continuation(at + 1) &&
                 continuation(at + 2)) {
        at += 3;  // U+1000 to U+CFFF (CJK among them): no overlong form or surrogate possible
      } else if (std::size_t length = utf8_length(text, at)) {
        at += length;
      } else {
        return false;
      }
    }
    return true;
  }

  // At a backslash: one of the escapes the writer produces, and no other
  // spelling of the same character.
  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    char c = text_[at_ + 1];
    if (c == '"' || c == '\\' || c == 'b' || c == 't' || c == 'n' || c == 'f' || c == 'r') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || at_ + 6 > text_.size()) return false;
    std::string_view hex = text_.substr(at_ + 2, 4);
    if (hex[0] != '0' || hex[1] != '0' || !lower_hex(hex[2]) || !lower_hex(hex[3])) return false;
    int code = hex_value(hex[2]) * 16 + hex_value(hex[3]);
    if (code >= 0x20 || short_escape(static_cast<unsigned char>(code))) return false;
    at_ += 6;
    return true;
  }

  // An integer the parser keeps as a 64-bit integer and the writer gives
  // back with the same digits.
  bool integer() {
    bool negative = take('-');
    std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    std::string_view digits = text_.substr(begin, at_ - begin);
    if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

bool written_json(std::string_view text) { return Scan(text).whole(); }

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && !needs_care(text.data() + i, false)) i += 8;
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    if (c == '"' || c == '\\') {
      out += static_cast<char>(c);
    } else if (char e = short_escape(c)) {
      out += e;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("u00").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace drafts
