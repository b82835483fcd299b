// The box an untrusted program runs in (the simulator engine, which runs
// project code): no new privileges, resource limits, no capability, a
// Landlock domain where the kernel offers one, and a system-call filter
// that lets it make TCP sockets only (process/socket_filter.h). The
// program starts as the first process of a PID namespace of its own
// (process/spawn.h), so nothing it starts outlives it.
//
// Landlock rights (each handled right the kernel knows, all others denied):
//   - read and execute beneath the program's own directories given in
//     `readable`, on the program itself, the system's library and program
//     folders (/usr/lib, /usr/bin, ...: an engine may be a script) and the
//     folders of LD_LIBRARY_PATH;
//   - read on the dynamic loader's cache, the time-zone files, the child's
//     own /proc/<pid> (sanitizer runtimes read their maps there), the CPU
//     list under /sys, /dev/{null,zero,random,urandom};
//   - read and write on /dev/null, and beneath `run_dir` read, write,
//     create and remove files and directories (no execute there, and no
//     FIFOs, sockets, symbolic links or devices);
//   - from ABI 4: TCP bind only on `listen_port`, TCP connect nowhere (the
//     engine listens on the agent port and the service connects to it);
//   - from ABI 6: no signals and no abstract Unix sockets outside the box.
//
// `Confiner` is built before the child starts (it allocates and opens
// files); its `apply` runs in the child and only makes system calls.
// A Confiner is not shared between threads.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <linux/filter.h>

#include "common/files.h"

namespace process {

inline constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;  // 1 GiB
inline constexpr rlim_t kFileSizeLimit = rlim_t{64} << 20;     // the 64 MiB resource limit
inline constexpr rlim_t kOpenFilesLimit = 256;

// What the box lets the program reach.
struct Confinement {
  // Read, write, create and remove beneath it; must exist.
  std::filesystem::path run_dir;
  // Read and execute beneath each (missing ones are skipped).
  std::vector<std::filesystem::path> readable;
  // The one TCP port it may bind; absent: none.
  std::optional<std::uint16_t> listen_port;
  // The largest file it may write (RLIMIT_FSIZE).
  rlim_t file_size_limit = kFileSizeLimit;
};

// The Landlock ABI version of the running kernel; 0 when it has none (not
// built in, or switched off).
int landlock_abi();

// A prepared box. Where the kernel has no Landlock or no seccomp, the
// first Confiner built says so once on standard error and the box is the
// rest.
class Confiner {
 public:
  // Throws common::Error with the system's reason when the run directory
  // cannot be opened, the kernel refuses the ruleset or the filter cannot
  // be built.
  Confiner(const Confinement& confinement, const std::filesystem::path& program);
  Confiner(const Confiner&) = delete;
  Confiner& operator=(const Confiner&) = delete;

  // In the child, before exec: the rule for its own /proc/<pid> (while
  // every descriptor limit is still the service's), the limits,
  // no_new_privs, the Landlock domain, an empty capability set, the
  // system-call filter. System calls only. 0, or the errno of the step
  // that failed: a step that fails fails the start.
  int apply() const noexcept;

 private:
  struct Limit {
    int resource;
    rlimit value;
  };
  Limit limits_[3] = {};  // computed from the service's own limits
  int limit_count_ = 0;
  common::Fd ruleset_;  // empty: no Landlock
  std::uint64_t proc_rights_ = 0;
  const sock_fprog* filter_ = nullptr;  // null: no seccomp
};

}  // namespace process
