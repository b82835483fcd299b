// JSON helpers shared by every module. Objects are plain nlohmann::json,
// whose keys list in ascending byte order, as every document of the
// service must.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using json = nlohmann::json;

// The member `key` of `object`; null when `object` is not an object or has
// no such member. Never inserts (operator[] on a const json is undefined
// for a missing key).
const json& arg(const json& object, std::string_view key);

// True for a JSON integer >= 0 (1.5 and 8000.0 are not integers).
bool is_non_negative_integer(const json& value);

// The value of a non-negative integer, or nullopt for anything else.
std::optional<std::uint64_t> non_negative_integer(const json& value);

// The text of a JSON string, or nullopt for anything else.
std::optional<std::string> text(const json& value);

// Compact text, or pretty-printed with `indent` blanks per level when
// `indent` >= 0; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const json& value, int indent = -1);

// Nesting deeper than this is refused by `parse`.
inline constexpr int kMaxJsonDepth = 256;

// Parses all of `text`; nullopt for invalid JSON, trailing bytes, a NUL byte
// anywhere, or nesting deeper than kMaxJsonDepth.
std::optional<json> parse(std::string_view text);

// The first JSON value of `text` (white space may lead; whatever follows
// the value is ignored), nested at most `max_depth` levels; nullopt when
// `text` does not begin with a valid value within that depth.
std::optional<json> parse_first(std::string_view text, int max_depth);

}  // namespace common
