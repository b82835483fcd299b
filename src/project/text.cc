/*
 * Walks UTF-8 text one scalar at a time and builds counting, cutting and trimming on that single
 * step. Since the step moves forward even over invalid bytes, the loops here end on any input.
 * Case folding works apart from it: byte by byte for ASCII, through ICU for other text.
 */
#include "project/text.h"

#include "common/text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace project::text {
namespace {

std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* out) {
  return common::decode_scalar(s, pos, *out);
}

}  // namespace

// `pos` must lie inside the text. A length of 0 marks an invalid sequence, of which just one byte
// is consumed.
char32_t next_scalar(std::string_view utf8, std::size_t& pos) {
  char32_t c;
  std::size_t len = sequence_length(utf8, pos, &c);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) next_scalar(utf8, pos);
  return count;
}

// The result is a view into `utf8`. For "aé中" and a limit of 2 it covers 3 bytes, one for "a" and
// two for "é".
std::string_view cut(std::string_view utf8, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < utf8.size(); ++n) next_scalar(utf8, pos);
  return utf8.substr(0, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(utf8, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scanning forward, `end` moves up only after a scalar that is not white space, so inner spaces
  // stay: "  a b " gives begin 2, end 5 and "a b". Text of white space alone gives an empty view.
  for (std::size_t pos = begin; pos < utf8.size();) {
    if (!is_white_space(next_scalar(utf8, pos))) end = pos;
  }
  return utf8.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(utf8);
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Only `s` is folded, so a suffix containing upper-case ASCII letters would never match.
bool ends_with_ascii_ci(std::string_view s, std::string_view lower_suffix) {
  if (s.size() < lower_suffix.size()) return false;
  return ascii_lower(s.substr(s.size() - lower_suffix.size())) == lower_suffix;
}

}  // namespace project::text
