// The local-file step of the MCP server: for four tools it reads the local
// content their arguments name (inline Lua texts, a project archive, a
// design bundle, a firmware image), encodes it as standard base64 and
// rewrites the arguments, so the service receives content, never paths.
//
// Runs in the MCP server's process with the rights of the tool that
// started it. Everything is held in memory; reads stop one byte past each
// limit. Pure apart from reading the named files; safe from any thread.
// Failures are common::Error with the user-facing sentence (the system's
// message for open and read faults); nothing is written anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drafts {

inline constexpr std::size_t kMaxSubmissionBytes = 24'117'248;  // 23 MiB
inline constexpr std::size_t kMaxInlineFiles = 2'048;
inline constexpr std::size_t kMaxInlineBytes = 67'108'864;  // 64 MiB of texts
inline constexpr std::size_t kMaxNameChars = 110;
inline constexpr std::size_t kDesignBundleMiB = 34;
inline constexpr std::size_t kFirmwareMiB = 23;

// {"name", "summary", "data"} from {"name", "summary", "files" | "archive_path"}:
// inline files become a deterministic ZIP, an archive path is read as it is.
nlohmann::json prepare_submission(const nlohmann::json& arguments);

// The base64 text of the file `path` names, which must be an absolute
// path to a regular file with extension `extension` (ASCII case ignored)
// of 1 byte to `limit_mib` MiB.
std::string read_flash_file(const nlohmann::json& path, std::string_view extension, std::size_t limit_mib);

// The arguments `tool` forwards after the local-file step (unchanged for
// every tool but submit_source_draft, submit_wdx_acceptance,
// prepare_design_flash and start_project_flash).
nlohmann::json forwarded_arguments(std::string_view tool, const nlohmann::json& arguments);

// Standard base64, padded, without line breaks.
std::string base64(std::string_view bytes);

}  // namespace drafts
