// Start-up, serving and shutdown of the service.
#pragma once

#include <string>
#include <vector>

namespace service {

// Takes the service from its command line to its listeners and, after
// SIGINT, back down. `argv` are the process arguments (argv[0] the
// program path); `launch` is set when argv[1] is "--studio-launch".
// Returns the exit status (0, or 2 for a command-line error); throws
// common::Error for a failed start or a failed shutdown.
int run(const std::vector<std::string>& argv, bool launch);

}  // namespace service
