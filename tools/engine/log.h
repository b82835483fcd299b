// The engine's output lines: "[date time][uptime] L/tag text", each to
// standard output (flushed per line) and, unless switched off, to the run's
// log files. A line holds at most kMaxLineBytes (its text is cut before it
// is copied). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::size_t kMaxLineBytes = 16384;  // a line without its line break

// When `to_file`, the run's lines go to `dir`/quelor-<stamp>-<pid>-<n>.log,
// n = 000001, 000002, ...: a file ends before 8 MiB and the next begins;
// only the newest four stay. Name order is the order of the lines.
void open_log(const std::string& dir, bool to_file);
void close_log();

// One line at `level` (D, I, W or E) with `tag` (e.g. "engine"), for
// text the engine composed.
void log_line(char level, std::string_view tag, std::string_view text);

// Text that comes from project code (or carries it, as an error message
// does) at `level` under `tag` (e.g. "user.print"): every line of it, split
// at "\n", "\r\n" and "\r", gets the full prefix of its own, other control
// characters but tab become "?", and white space in the tag "_". So no
// project text can begin a line or pass for another tag's.
void log_text(char level, std::string_view tag, std::string_view text);

// One line exactly as given, without a prefix: only for lines the engine
// composed that cannot begin like a prefixed one (a traceback's lines).
void log_bare(std::string_view line);

}  // namespace engine
