#include "disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>

#include "log.h"

namespace engine {
namespace {

// What the run counts of one file. An entry lives while the file counts
// (charge > 0) or a handle holds it open. Measured when the file is opened
// to write and near the budget, and followed through every write between.
struct HeldFile {
  std::uint64_t charge = 0;  // 0 until the file is opened to write
  std::uint64_t size = 0;    // its size, while it counts
  std::uint32_t handles = 0;
  bool nameless = false;  // its last name is gone: it counts until closed
};

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey&) const = default;
};

struct KeyHash {
  std::size_t operator()(const FileKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.ino) * 31 + static_cast<std::uint64_t>(key.dev));
  }
};

// An open file of project code, the cookie of its stream. `held` is null
// for what is no regular file (a directory opened to read); `position` is
// the descriptor's offset, followed through every read, write and seek.
struct OpenFile {
  int fd;
  bool append;
  FileKey key;
  HeldFile* held;
  std::uint64_t position;
};

// Entries are never moved by a rehash: an OpenFile keeps a pointer to its
// own while it is open.
std::unordered_map<FileKey, HeldFile, KeyHash> files;
std::uint64_t held_bytes = 0;  // the charges of `files`, summed
bool budget_told = false;

std::uint64_t round_up(std::uint64_t bytes) { return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes; }
std::uint64_t round_down(std::uint64_t bytes) { return bytes / kBlockBytes * kBlockBytes; }

// Where the blocks a file counts end: its allocated blocks or its size,
// whichever is more. A hole counts as written, as on a device's file
// system, and so does a block the file system has not reported yet.
std::uint64_t counted_end(const struct stat& st) {
  return round_up(std::max(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size)));
}

std::uint64_t room() { return held_bytes < kDiskBudgetBytes ? kDiskBudgetBytes - held_bytes : 0; }

void set_charge(HeldFile& held, std::uint64_t charge) {
  held_bytes = held_bytes - held.charge + charge;
  held.charge = charge;
}

void measure(HeldFile& held, const struct stat& st) {
  set_charge(held, counted_end(st) + kFileBytes);
  held.size = static_cast<std::uint64_t>(st.st_size);
}

void forget(const FileKey& key, const HeldFile& held) {
  held_bytes -= held.charge;
  files.erase(key);
}

// Where a write of `size` bytes to `file` starts, and how many of them
// may be written: those that need no block past the budget. A write within
// the blocks the file counts needs none (an in-place rewrite); one past its
// end counts the hole it leaves. False with errno when that cannot be told.
bool writable(OpenFile& file, std::size_t size, std::uint64_t& at, std::size_t& allowed) {
  allowed = size;
  at = file.position;
  if (file.held == nullptr) return true;
  HeldFile& held = *file.held;
  if (file.append) at = held.size;
  std::uint64_t free = round_down(room());
  if (round_up(at + size) + kFileBytes <= held.charge + free) return true;
  // Near the budget: measured, as the file system counts it.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  measure(held, st);
  if (file.append) at = held.size;
  free = round_down(room());
  std::uint64_t limit = counted_end(st) + free;
  allowed = at >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - at));
  return true;
}

// After `done` bytes were written from `at`: the file counts what it holds
// now.
void written(OpenFile& file, std::uint64_t at, std::size_t done) {
  file.position = at + done;
  if (file.held == nullptr) return;
  HeldFile& held = *file.held;
  held.size = std::max(held.size, file.position);
  set_charge(held, std::max(held.charge, round_up(held.size) + kFileBytes));
}

// The cookie functions keep to fopencookie's contract: a failed write
// returns 0 (never a negative count) with errno.
ssize_t file_read(void* cookie, char* data, std::size_t size) {
  auto& file = *static_cast<OpenFile*>(cookie);
  ssize_t n;
  do {
    n = ::read(file.fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n > 0) file.position += static_cast<std::uint64_t>(n);
  return n;
}

ssize_t file_write(void* cookie, const char* data, std::size_t size) {
  auto& file = *static_cast<OpenFile*>(cookie);
  std::uint64_t at = 0;
  std::size_t allowed = 0;
  if (!writable(file, size, at, allowed)) return 0;
  std::size_t done = 0;
  int error = 0;
  while (done < allowed) {
    ssize_t n = ::write(file.fd, data + done, allowed - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done > 0) written(file, at, done);
  if (done < size) {
    if (error == 0) {
      error = ENOSPC;
      tell_budget_used_up();
    }
    errno = error;
  }
  return static_cast<ssize_t>(done);
}

int file_seek(void* cookie, off64_t* offset, int whence) {
  auto& file = *static_cast<OpenFile*>(cookie);
  off64_t at = ::lseek64(file.fd, *offset, whence);
  if (at < 0) return -1;
  file.position = static_cast<std::uint64_t>(at);
  *offset = at;
  return 0;
}

// Closes the handle and its descriptor: the file stops counting when this
// was its last handle and it has no name left.
int file_close(void* cookie) {
  auto* file = static_cast<OpenFile*>(cookie);
  if (HeldFile* held = file->held; held != nullptr && --held->handles == 0 && (held->charge == 0 || held->nameless)) {
    forget(file->key, *held);
  }
  int rc = ::close(file->fd);
  delete file;
  return rc;
}

// Takes `fd`, just opened with `flags`: a file opened to write counts from
// now on. The handle, or null with errno.
OpenFile* hold_open(int fd, int flags) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  auto* file = new (std::nothrow) OpenFile{fd, (flags & O_APPEND) != 0, {st.st_dev, st.st_ino}, nullptr, 0};
  if (file == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return file;
  try {
    file->held = &files[file->key];
  } catch (...) {
    delete file;
    errno = ENOMEM;
    return nullptr;
  }
  ++file->held->handles;
  if ((flags & O_ACCMODE) != O_RDONLY) measure(*file->held, st);
  return file;
}

}  // namespace

FILE* counted_stream(int fd, int flags, const char* mode) {
  OpenFile* file = hold_open(fd, flags);
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  FILE* stream = ::fopencookie(file, mode, {file_read, file_write, file_seek, file_close});
  if (stream == nullptr) {
    int error = errno;
    file_close(file);
    errno = error;
  }
  return stream;
}

bool new_file_fits() { return held_bytes + kFileBytes <= kDiskBudgetBytes + kNewFileSlackBytes; }

void unlinked(const struct stat& before) {
  if (!S_ISREG(before.st_mode) || before.st_nlink > 1) return;
  FileKey key{before.st_dev, before.st_ino};
  auto it = files.find(key);
  if (it == files.end()) return;
  if (it->second.handles == 0) {
    forget(key, it->second);
  } else {
    it->second.nameless = true;
  }
}

void tell_budget_used_up() noexcept {
  if (budget_told) return;
  budget_told = true;
  try {
    log_text('W', "user.sys",
             "the run's disk budget of " + std::to_string(kDiskBudgetBytes >> 20) +
                 " MiB for files is used up: writes fail as on a full disk");
  } catch (...) {
  }
}

}  // namespace engine
