/*
 * Decodes, checks, repairs and cuts UTF-8 text at two levels of strictness. decode_scalar
 * validates arbitrary bytes and carries invalid_utf8_at and check_utf8, while decode_at assumes
 * valid input and carries trimming, splitting and first_chars. Unchecked bytes therefore go
 * through check_utf8 or lossy_utf8 before reaching the second group. The trimming, splitting and
 * cutting functions return views into the caller's buffer, which must outlive them.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

#include "common/error.h"

namespace common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point starting at `text[i]` (valid UTF-8) and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
  // for 4. U+3000, stored as E3 80 80, starts as 3 and grows to 0xC0, then 0x3000.
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return c;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

}  // namespace

std::size_t decode_scalar(std::string_view s, std::size_t pos, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The bit patterns alone still admit forbidden values: C0 80 yields 0, under the two-byte
  // minimum of 0x80, ED A0 80 yields the surrogate 0xD800, and F4 90 80 80 yields 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs dominate source files; skip them eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. A
      // word with a non-ASCII byte falls to decode_scalar for one code point, then the word test
      // is tried again.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    // The skip can stop exactly at the end of the input, where decode_scalar would read past it.
    if (pos >= bytes.size()) break;
    char32_t c;
    std::size_t len = decode_scalar(bytes, pos, c);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

std::string invalid_utf8_message(std::size_t offset) {
  return "invalid utf-8 sequence at byte " + std::to_string(offset);
}

void check_utf8(std::string_view bytes) {
  if (auto at = invalid_utf8_at(bytes)) throw Error(invalid_utf8_message(*at));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Bounds for the second byte only. They shut out overlong forms after E0 and F0; later bytes
    // take the full 80 to BF range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Count how much of the sequence is well formed; a broken sequence is
    // replaced as one unit up to (not including) the offending byte.
    std::size_t good = 1;
    while (good < length && i + good < n) {
      auto c = static_cast<unsigned char>(bytes[i + good]);
      bool ok = good == 1 ? (c >= low && c <= high) : is_continuation(c);
      if (!ok) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // `good` is at least 1, so the loop advances. For E2 82 41 it is 2: one U+FFFD replaces E2 82,
    // and 41 is read afresh as A.
    i += good;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = previous_start(text, end);
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  text = trim_end(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  return text.substr(begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Start of the open piece, npos while between pieces. For " ab c" it becomes 1, is closed at 3
  // as "ab", reopens at 4, and the step after the loop adds "c".
  std::size_t piece = std::string_view::npos;
  while (i < text.size()) {
    std::size_t length = 0;
    bool blank = is_white_space(decode_at(text, i, length));
    if (blank && piece != std::string_view::npos) {
      pieces.push_back(text.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!blank && piece == std::string_view::npos) {
      piece = i;
    }
    i += length;
  }
  if (piece != std::string_view::npos) pieces.push_back(text.substr(piece));
  return pieces;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    std::size_t length = 0;
    decode_at(text, i, length);
    i += length;
    --count;
  }
  // decode_at reports the length the lead byte promises, which for a sequence cut off at the end
  // exceeds the text.
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace common
