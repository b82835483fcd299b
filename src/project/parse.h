// JSON documents read by the importer and the store. Internal.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace project {

// Parses `bytes` (nesting bounded by common::parse); a malformed document
// throws common::Error with the parser's own description.
nlohmann::json parse_json(std::string_view bytes);

}  // namespace project
