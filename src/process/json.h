// One flashing-tool call with JSON output: runs the command and unwraps
// the tool's status envelope {"status", "data", "error" | "message"}.
// Safe to call from several threads at once (each call is independent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "process/command.h"

namespace process {

// Output kept for the envelope search; beyond it the oldest output goes
// (the envelope is at the end).
inline constexpr std::size_t kJsonOutputCap = std::size_t{8} << 20;
// Characters of tool output quoted in a "no JSON" message.
inline constexpr std::size_t kDetailChars = 1600;

// Runs `command` (it already carries "--format" "json") with a time limit
// of `seconds`, collecting every line of both streams. Returns the
// envelope's "data" (null when absent) when the exit status is success and
// "status" is "ok". Throws common::Error otherwise:
//   "无法启动 {}" (over the system's reason) when the tool cannot start;
//   "设备工具执行超时（{seconds} 秒）" / "设备工具未返回 JSON（{status}）",
//     followed by " · " and up to 1,600 characters of the trimmed output
//     when there was any, when no envelope was found;
//   "设备工具执行失败（{status}） · {error | message | 请检查工具包。}".
nlohmann::json json(const Command& command, std::uint64_t seconds);

// The envelope in `output`: the whole output when it is one JSON object
// with a string "status"; else, scanning backwards, the first JSON object
// with a string "status" that starts at a "{" (text after it ignored),
// widened to the outermost such object that encloses it (so an object
// inside "data" that has a "status" of its own is never taken for it).
std::optional<nlohmann::json> find_envelope(std::string_view output);

}  // namespace process
