/*
 * Decodes a waitpid() status word into an exit code or a signal, never both, and renders whichever
 * is present as text.
 */
#include <fmt/format.h>
#include <string.h>
#include <sys/wait.h>

#include "process/command.h"

namespace process {

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(wait_status_)) return std::nullopt;
  return WTERMSIG(wait_status_);
}

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* abbrev = ::sigabbrev_np(*s);
    std::string out = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev)
                             : fmt::format("signal: {}", *s);
    if (WCOREDUMP(wait_status_)) out += " (core dumped)";
    return out;
  }
  // Reached for a status that is neither, such as a child stopped by signal 19: "4991 0x137f".
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status_, wait_status_);
}

}  // namespace process
