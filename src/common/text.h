// Text helpers: lenient UTF-8 decoding and Unicode white
// space. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Length of the valid UTF-8 sequence at `pos` with its scalar in `out`;
// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
std::size_t decode_scalar(std::string_view bytes, std::size_t pos, char32_t& out);

// Offset of the first byte that is not valid UTF-8, or nullopt.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes);

// "invalid utf-8 sequence at byte N".
std::string invalid_utf8_message(std::size_t offset);

// Throws common::Error with invalid_utf8_message when `bytes` is not UTF-8.
void check_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: every maximal invalid subsequence becomes one
// U+FFFD, so decoding never fails.
std::string lossy_utf8(std::string_view bytes);

// True for the code points of the Unicode White_Space property (ASCII
// blanks and controls 9-13, U+0085, U+00A0, U+3000, ...).
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without trailing / leading and trailing white space.
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The pieces of `text` (valid UTF-8) between runs of white space; no
// empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// The first `count` code points of `text` (valid UTF-8), cut on a
// character boundary.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace common
