// The run's disk budget: what the files of project code hold on disk, per
// file, bounded by kDiskBudgetBytes. Used by the sandbox's file functions
// and the stdio cookies of their handles: one Lua state on one thread.
//
// A file counts what the file system gives it: its allocated blocks
// (st_blocks, rounded up to whole kBlockBytes) and kFileBytes for the file
// itself (its inode and directory entry), measured again after each write.
// Counted are the files project code creates or opens to write (a file the
// service staged counts from the moment it is opened to write). A file
// stops counting once its last name is gone (removed, or replaced by a
// rename) and no handle of the run holds it open; emptying it or
// rewriting it in place counts only what it then holds.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace engine {

inline constexpr std::uint64_t kDiskBudgetBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kFileBytes = 1024;
// Past the budget a new (empty) file may still be made until the run holds
// this much more: a project that filled the budget can still open a file
// and find its write fail, and making empty files stops soon after.
inline constexpr std::uint64_t kNewFileSlackBytes = std::uint64_t{1} << 20;
static_assert(kDiskBudgetBytes % kBlockBytes == 0);

struct HeldFile;

// An open file of project code, the cookie of its stream. `held` is null
// for what is no regular file (a directory opened to read).
struct OpenFile {
  int fd;
  bool append;
  dev_t dev;
  ino_t ino;
  HeldFile* held;
};

// Takes `fd`, just opened with `flags`: a file opened to write counts from
// now on. The handle, or null with errno (the descriptor stays open).
OpenFile* hold_open(int fd, int flags);

// Closes the handle and its descriptor: close's result and errno.
int close_file(OpenFile* file);

// How many of `size` bytes about to be written may be: all while the
// budget has room for them, else those that need no block past it (an
// in-place rewrite needs none). False with errno when that cannot be told.
bool writable(const OpenFile& file, std::size_t size, std::size_t& allowed);

// After a write: counts what the file holds now.
void written(const OpenFile& file);

// Whether one more file may be made (kNewFileSlackBytes).
bool new_file_fits();

// A name of the file `before` describes is gone (os.remove, or a rename
// over it): the file stops counting unless a handle still holds it.
void unlinked(const struct stat& before);

// The one log line saying that the budget is used up, at its first use.
void tell_budget_used_up() noexcept;

}  // namespace engine
