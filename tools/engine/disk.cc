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

// What the run counts of one file. An entry lives while the file counts
// (charge > 0) or a handle holds it open.
struct HeldFile {
  std::uint64_t charge = 0;  // 0 until the file is opened to write
  std::uint32_t handles = 0;
};

namespace {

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

// Entries are never moved by a rehash: an OpenFile keeps a pointer to its
// own while it is open.
std::unordered_map<FileKey, HeldFile, KeyHash> files;
std::uint64_t held_bytes = 0;  // the charges of `files`, summed
bool budget_told = false;

std::uint64_t round_up(std::uint64_t bytes) { return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes; }
std::uint64_t round_down(std::uint64_t bytes) { return bytes / kBlockBytes * kBlockBytes; }

std::uint64_t charge_of(const struct stat& st) {
  return round_up(static_cast<std::uint64_t>(st.st_blocks) * 512) + kFileBytes;
}

std::uint64_t room() { return held_bytes < kDiskBudgetBytes ? kDiskBudgetBytes - held_bytes : 0; }

void recharge(HeldFile& held, const struct stat& st) {
  std::uint64_t charge = charge_of(st);
  held_bytes = held_bytes - held.charge + charge;
  held.charge = charge;
}

void forget(const FileKey& key, const HeldFile& held) {
  held_bytes -= held.charge;
  files.erase(key);
}

}  // namespace

OpenFile* hold_open(int fd, int flags) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  auto* file = new (std::nothrow) OpenFile{fd, (flags & O_APPEND) != 0, st.st_dev, st.st_ino, nullptr};
  if (file == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return file;
  try {
    file->held = &files[FileKey{st.st_dev, st.st_ino}];
  } catch (...) {
    delete file;
    errno = ENOMEM;
    return nullptr;
  }
  ++file->held->handles;
  if ((flags & O_ACCMODE) != O_RDONLY) recharge(*file->held, st);
  return file;
}

int close_file(OpenFile* file) {
  if (HeldFile* held = file->held; held != nullptr && --held->handles == 0) {
    int error = errno;
    struct stat st {};
    if (held->charge == 0 || (::fstat(file->fd, &st) == 0 && st.st_nlink == 0)) {
      forget({file->dev, file->ino}, *held);
    }
    errno = error;
  }
  int rc = ::close(file->fd);
  delete file;
  return rc;
}

bool writable(const OpenFile& file, std::size_t size, std::size_t& allowed) {
  std::uint64_t free = room();
  if (file.held == nullptr || round_up(size) + kBlockBytes <= free) {
    allowed = size;
    return true;
  }
  // Near the budget: the bytes up to where the file's blocks end need no
  // new block (when it has no holes), and whole blocks of the room after.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return false;
  auto size_now = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = size_now;
  if (!file.append) {
    off_t position = ::lseek(file.fd, 0, SEEK_CUR);
    if (position < 0) return false;
    at = static_cast<std::uint64_t>(position);
  }
  bool dense = static_cast<std::uint64_t>(st.st_blocks) * 512 >= round_up(size_now);
  std::uint64_t blocks_end = std::max(dense ? round_up(size_now) : 0, round_down(at));
  std::uint64_t limit = blocks_end + round_down(free);
  allowed = at >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - at));
  return true;
}

void written(const OpenFile& file) {
  if (file.held == nullptr) return;
  int error = errno;
  struct stat st {};
  if (::fstat(file.fd, &st) == 0) recharge(*file.held, st);
  errno = error;
}

bool new_file_fits() { return held_bytes + kFileBytes <= kDiskBudgetBytes + kNewFileSlackBytes; }

void unlinked(const struct stat& before) {
  if (!S_ISREG(before.st_mode) || before.st_nlink > 1) return;
  FileKey key{before.st_dev, before.st_ino};
  auto it = files.find(key);
  if (it != files.end() && it->second.handles == 0) forget(key, it->second);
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
