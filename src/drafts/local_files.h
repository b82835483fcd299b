// The local-file step of the MCP server: for four tools it reads the local
// content their arguments name (inline Lua texts, a project archive, a
// design bundle, a firmware image) and rewrites the arguments, so the
// service receives content as standard Base64, never paths.
//
// Runs in the MCP server's process with the rights of the tool that
// started it. A named file is checked and opened here and read while the
// call body is written (call_body.h), straight into its Base64; reads stop
// one byte past each limit. Safe from any thread. Failures are
// common::Error with the user-facing sentence (the system's message for
// open and read faults); nothing is written anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/files.h"

namespace drafts {

inline constexpr std::size_t kMaxSubmissionBytes = 24'117'248;  // 23 MiB
inline constexpr std::size_t kMaxInlineFiles = 2'048;
inline constexpr std::size_t kMaxInlineBytes = 67'108'864;  // 64 MiB of texts
inline constexpr std::size_t kMaxNameChars = 110;
inline constexpr std::size_t kDesignBundleMiB = 34;
inline constexpr std::size_t kFirmwareMiB = 23;

// An opened regular file whose bytes are still to be read.
struct LocalFile {
  common::Fd fd;
  std::size_t expected = 0;  // its size when opened: a hint, not a promise
  std::size_t limit = 0;     // more bytes than this are refused,
  bool refuse_empty = false;  // and so is an empty file,
  std::string refusal;        // with this message
};

// The arguments a tool forwards: `arguments` and, when `key` is set, the
// member `key` (absent from `arguments`) whose value is the Base64 of
// `file`'s bytes, or of `bytes` when there is no file.
struct Forwarded {
  nlohmann::json arguments;
  std::string key;
  std::string bytes;
  std::optional<LocalFile> file;
};

// {"name", "summary"} and "data" from {"name", "summary", "files" |
// "archive_path"}: inline files become a deterministic ZIP, an archive
// path is read as it is.
Forwarded prepare_submission(const nlohmann::json& arguments);

// The file `path` names, which must be an absolute path to a regular file
// with extension `extension` (ASCII case ignored) of 1 byte to
// `limit_mib` MiB (checked as it is read).
LocalFile open_flash_file(const nlohmann::json& path, std::string_view extension, std::size_t limit_mib);

// The arguments `tool` forwards after the local-file step (unchanged for
// every tool but submit_source_draft, submit_wdx_acceptance,
// prepare_design_flash and start_project_flash).
Forwarded forwarded_arguments(std::string_view tool, const nlohmann::json& arguments);

// Standard base64, padded, without line breaks.
std::string base64(std::string_view bytes);

}  // namespace drafts
