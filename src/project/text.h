// Text helpers of the importer: UTF-8 decoding, counting and cutting by
// Unicode scalar values, white space, and the two lower-casings (ASCII and
// full Unicode). Pure functions; safe from any thread.
#pragma once

#include "common/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace project::text {

using common::invalid_utf8_at;

using common::invalid_utf8_message;

// Number of scalar values; an invalid byte counts as one.
std::size_t scalar_count(std::string_view utf8);

// The first `max_scalars` scalar values of `utf8` (an invalid byte counts
// as one), never splitting a sequence.
std::string_view cut(std::string_view utf8, std::size_t max_scalars);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// `utf8` without leading and trailing Unicode white space.
std::string_view trim(std::string_view utf8);

// Decodes the scalar at `pos` and advances `pos`; an invalid byte decodes
// as U+FFFD and advances by one.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Full Unicode lower-casing (root locale, final-sigma rule included).
std::string unicode_lower(std::string_view utf8);

bool ends_with_ascii_ci(std::string_view s, std::string_view lower_suffix);

}  // namespace project::text
