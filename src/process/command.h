// A prepared child process (`Command`) and the way it ended (`ExitStatus`).
// Plain values; copy them freely between threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/confine.h"

namespace process {

// What to start. The program is a path (never looked up in PATH, never
// given to a shell): each argument reaches the child as one argv entry,
// whatever characters it holds.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Working directory of the child; absent: the service's own.
  std::optional<std::filesystem::path> cwd;
  // Variables set for the child on top of the service's environment.
  std::map<std::string, std::string> env;
  // Descriptors of the service that the child keeps at their numbers (all
  // from 3 up): the device locks a tool works under, so the kernel holds
  // them for as long as the tool lives. Every other descriptor is closed.
  // The owner keeps them open until the run has ended.
  std::vector<int> inherited_fds;
  // Set: the child runs boxed in (process/confine.h).
  std::optional<Confinement> confinement;
};

// The child's end as the operating system reports it: an exit code, or the
// signal that ended it.
class ExitStatus {
 public:
  // From a waitpid() status word.
  explicit ExitStatus(int wait_status) : wait_status_(wait_status) {}

  bool success() const { return code() == 0; }
  std::optional<int> code() const;
  std::optional<int> signal() const;

  // The usual rendering: "exit status: 3", "signal: 9 (SIGKILL)", with
  // " (core dumped)" when a core was written.
  std::string text() const;

  int wait_status() const { return wait_status_; }

 private:
  int wait_status_;
};

}  // namespace process
