// Where the flashing tool lives, and the two small calls through which the
// rest of the service talks to it: a JSON-form call, and the check for the
// "--luac-debug" option in its help text. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace flash {

// Names the tool executable when set (any value, even empty).
inline constexpr const char* kCliEnvironment = "QUELOR_STUDIO_CLI";

// The tool's resource directory: `_local/flash-resources` under the
// resource root.
std::filesystem::path cli_resources(const std::filesystem::path& resource_root);

// The tool executable: `env_value` as a path when given, else `quelor-cli`
// in the resource directory.
std::filesystem::path cli_path(const std::filesystem::path& resource_root, const char* env_value);

// The same with the value of QUELOR_STUDIO_CLI from the environment.
std::filesystem::path cli_path(const std::filesystem::path& resource_root);

// Whether one help line offers the option: a piece of the line between
// Unicode white space is exactly "--luac-debug" ("--luac-debug=1" or
// "--luac-debugger" is not).
bool has_luac_debug_option(std::string_view line);

// `cli` "--format" "json" args... through process::json with a limit of
// `seconds`: the envelope's data, or that call's error.
nlohmann::json tool_json(const std::filesystem::path& cli, std::vector<std::string> args,
                         std::uint64_t seconds);

// Runs `cli` words... "--help" (5 s limit) and answers whether any output
// line offers "--luac-debug". Throws the runner's error when the tool
// cannot start, and "无法检查烧录 CLI 支持的参数（{status}）。" when it
// exits unsuccessfully or is killed at the limit.
bool tool_supports_luac_debug(const std::filesystem::path& cli, const std::vector<std::string>& words);

}  // namespace flash
