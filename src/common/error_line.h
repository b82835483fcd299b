// Lines on standard error. Several threads of a process print there at once
// (start-up, the library sync, request handlers, job workers), and a line
// written in pieces can have another thread's line land inside it, so every
// line goes through print_error_line: the text and its newline leave in one
// write(2), a short write is continued at once, and a process-wide mutex
// keeps every other line out until the whole of this one has left.
#pragma once

#include <string_view>

namespace common {

// Prints `text` and a newline on standard error as described above; a text
// of several lines leaves as one piece too. Never throws: a standard error
// that is gone has nobody left to tell.
void print_error_line(std::string_view text) noexcept;

}  // namespace common
