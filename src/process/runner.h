// The child-process runner: every external program of the service is run
// through `run_child`.
//
// The child starts (process/spawn.h) in its own process group with
// standard input on the null device, standard output and standard error
// on pipes, no other descriptor of the service than the command's
// inherited ones, default signal dispositions, and a parent-death signal
// (SIGKILL): it dies with the service. That signal follows the thread that
// started the child, which stays in this call until the child has ended,
// so only the service's own death fires it. A command with a confinement
// starts in that box (process/confine.h), as the first process of a PID
// namespace of its own: whatever it starts ends with it. Two reader
// threads split both streams into lines (lenient UTF-8, trailing white
// space removed) and hand each to the line handler. The calling thread
// asks the stop rule and the time limit every 40 ms, and is woken at once
// when the child ends (through a pidfd), so a run costs its own time; when
// the stop rule says so or the time limit has passed, the whole group is
// killed and the killed child's
// status is the result (not an error). Grandchildren cannot keep a run
// alive: 2 s after the child has ended, whatever still holds its pipes is
// killed with its group and the readers stop.
//
// Thread safety: the line handler may be called from both reader threads
// at once and must be safe for that; the stop rule runs only on the
// calling thread. A handler that throws loses that line only; a stop rule
// that throws stops the child and its exception is rethrown once the run
// has been cleaned up. Nothing outlives the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "process/command.h"

namespace process {

using StopRule = std::function<bool()>;
using LineHandler = std::function<void(std::string_view line)>;

inline constexpr std::chrono::milliseconds kPollInterval{40};
// How long the readers may go on after the child has ended before
// whatever still holds the pipes is killed and the readers are stopped.
inline constexpr std::chrono::seconds kDrainGrace{2};
// Line limit of `run_preview`.
inline constexpr std::size_t kPreviewLineLimit = 16384;

// Runs `command` to its end; see the top of this file. Throws
// common::Error "无法启动 {program}" over the system's reason when the
// child cannot be started, or the system's reason when asking for the
// child's state fails (the child is then killed and reaped).
ExitStatus run_child(const Command& command, std::optional<std::chrono::nanoseconds> time_limit,
                     std::optional<std::size_t> line_limit, const StopRule& stop,
                     const LineHandler& on_line);

// The runner without a line limit.
ExitStatus run(const Command& command, std::optional<std::chrono::nanoseconds> time_limit,
               const StopRule& stop, const LineHandler& on_line);

// The runner with lines of at most kPreviewLineLimit bytes and no time
// limit.
ExitStatus run_preview(const Command& command, const StopRule& stop, const LineHandler& on_line);

}  // namespace process
