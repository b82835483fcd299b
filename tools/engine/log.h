// The engine's output lines: "[date time][uptime] L/tag text", each to
// standard output (flushed per line) and, unless switched off, to the run's
// log file. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// Opens logs/quelor-<stamp>-<pid>.log under `dir` when `to_file`.
void open_log(const std::string& dir, bool to_file);
void close_log();

// One line at `level` (D, I, W or E) with `tag` (e.g. "user.print").
void log_line(char level, std::string_view tag, std::string_view text);

}  // namespace engine
