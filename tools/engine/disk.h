// The run's disk budget: what the files of project code hold on disk, per
// file, bounded by kDiskBudgetBytes. Used by the sandbox's file functions
// and the streams they open: one Lua state on one thread.
//
// A file counts what the file system gives it: its allocated blocks
// (st_blocks), or its size where that is more, rounded up to whole
// kBlockBytes, and kFileBytes for the file itself (its inode and directory
// entry). It is measured when opened to write and whenever a write comes
// near the budget, and each write in between adds the blocks it reaches
// past the file's end. Counted are the files project
// code creates or opens to write (a file the service staged counts from
// the moment it is opened to write). A file stops counting once its last
// name is gone (removed, or replaced by a rename) and no handle of the run
// holds it open; emptying it or rewriting it in place counts only what it
// then holds.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace engine {

inline constexpr std::uint64_t kDiskBudgetBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kFileBytes = 1024;
// Past the budget a new (empty) file may still be made until the run holds
// this much more: a project that filled the budget can still open a file
// and find its write fail, and making empty files stops soon after.
inline constexpr std::uint64_t kNewFileSlackBytes = std::uint64_t{1} << 20;
static_assert(kDiskBudgetBytes % kBlockBytes == 0);

// The stream of `fd`, a file beneath the run just opened with `flags` and
// Lua's `mode`; it owns the descriptor from then on. A write that would
// need blocks past the budget writes what fits and fails with ENOSPC (and
// the log says so once). Null with errno, the descriptor closed.
FILE* counted_stream(int fd, int flags, const char* mode);

// Whether one more file may be made (kNewFileSlackBytes).
bool new_file_fits();

// A name of the file `before` describes is gone (os.remove, or a rename
// over it): the file stops counting unless a handle still holds it.
void unlinked(const struct stat& before);

// The one log line saying that the budget is used up, at its first use.
void tell_budget_used_up() noexcept;

}  // namespace engine
