// Starting a child (the runner's first step). The child is cloned
// vfork-style: it shares the service's memory and the starting thread
// waits until the child has called execve or died, so a start costs no
// copy of the service's page tables. Until execve the child makes system
// calls only (process/child_code.h), on a stack of its own, with every
// signal blocked until its dispositions are back to the default.
//
// The child gets its own process group, standard input on the null
// device, standard output and error on `out` and `err`, no other
// descriptor of the service than the command's inherited ones, default
// signal dispositions with an empty mask, its working directory, and a
// parent-death signal (SIGKILL) armed with a check that the service had
// not already gone. A boxed command (one with a confinement) then gets
// its box (process/confine.h) and is the first process of a PID namespace
// of its own: when it ends, by a stop or with the service, the kernel
// ends every process it started. A mount namespace of its own holds that
// namespace's /proc, where the child's pid (1) names it. The namespaces
// are new as root, else within a new user namespace; where neither can be
// made, the first such start says so once on standard error and the
// process group stays the only bound.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"
#include "common/files.h"
#include "process/command.h"

namespace process {

// "无法启动 {shown}" over the system's reason for `errno_value`.
common::Error start_error(const std::string& shown, int errno_value);

struct Pipe {
  common::Fd read;
  common::Fd write;
};

// A pipe with both ends close-on-exec: a child started meanwhile on
// another thread must not keep it open. Throws start_error.
Pipe make_pipe(const std::string& shown);

// Starts `command` as above and returns its pid (as this service sees
// it). Throws start_error with the reason of the step that failed; the
// failed child is then reaped.
pid_t start_child(const Command& command, int out, int err, const std::string& shown);

}  // namespace process
