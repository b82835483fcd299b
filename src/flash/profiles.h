// The built-in flashing profiles: which boards a designer project can be
// flashed to, with which firmware, frameworks and screen, and how their
// serial ports are recognised. Compiled in; parsed once by the flashing
// service and then only read (no lock needed).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace flash {

inline constexpr std::string_view kProfilesFormat = "quelor-studio-flashing-v1";

// The document's text.
std::string_view builtin_profiles_text();

// The document parsed; throws common::Error if it does not parse (it
// always does).
nlohmann::json parse_builtin_profiles();

}  // namespace flash
