// Runs one outside tool for the trust step: in a new session (no
// controlling terminal, so a tool that would ask on /dev/tty fails instead
// of hanging unseen), with `input` on its standard input, one pipe for
// both its output streams read to its end, then waited for.
//
// Blocking; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

// At most this much of a tool's output is kept (the tail).
inline constexpr std::size_t kMaxToolOutput = 64 * 1024;

// nullopt when the tool exited 0. Otherwise the message: its output,
// decoded as lossy UTF-8 and trimmed (possibly empty), or, when it could
// not be started, the system's text of the launch error.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input);

}  // namespace launcher
