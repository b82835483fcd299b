// The line functions shared by flash jobs and the device-log session: the
// bounded log array, the display text and the error text of a tool line,
// and the start-up / error counters of a session status. Pure functions;
// the callers hold the state lock while they change a shared value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace flash {

inline constexpr std::size_t kMaxLogLines = 150;
inline constexpr std::size_t kMaxLogChars = 1200;
inline constexpr std::size_t kMaxToolErrorChars = 400;

// Appends `text` cut to its first 1,200 characters (code points) to the
// array `logs`, first dropping the oldest line when 150 or more are held.
// An empty text is ignored. A `logs` that is not an array becomes one.
void append(nlohmann::json& logs, std::string_view text);

// The display text of a tool log line {"type":"log_entry","entry":{...}}:
// the entry's message (else raw), prefixed "W/<module> " or "E/<module> "
// for warning and error levels; nullopt for any other line.
std::optional<std::string> log_line(std::string_view line);

// The error text of a tool line whose "type" or "status" is "error": its
// "message", else its "error", cut to 400 characters; nullopt otherwise.
std::optional<std::string> cli_log_error(std::string_view line);

// Counts the start-up marker in "readyCount" and keeps the first error
// line in "errorLine" of a session status object.
void record_verification_log(nlohmann::json& status, const std::optional<std::string>& marker,
                             std::string_view line);

}  // namespace flash
