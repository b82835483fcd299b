// Parsing a text the caller hands over, such as a request body.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace common {

// common::parse, taking over `text`: its buffer becomes the longest string
// of the value when that is a long plain one (a Base64 payload, say), so a
// body of tens of MiB is never copied.
std::optional<json> parse_owned(std::string text);

}  // namespace common
