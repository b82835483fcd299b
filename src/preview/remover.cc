#include "preview/remover.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/random.h"

namespace preview {
namespace {

namespace fs = std::filesystem;

// How a pass over a directory ended.
enum class Pass { kStopped, kRemovedSome, kRemovedNone };

bool empty_directory(int dir, const std::atomic<bool>& stop) noexcept;

// Removes the entry `name` of `dir`: a directory after emptying it,
// anything else (a link included) by unlinking the name.
Pass remove_entry(int dir, const char* name, unsigned char type, const std::atomic<bool>& stop) noexcept {
  if (type != DT_DIR) {
    if (::unlinkat(dir, name, 0) == 0) return Pass::kRemovedSome;
    if (errno != EISDIR) return Pass::kRemovedNone;
  }
  common::Fd sub(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return Pass::kRemovedNone;
  if (!empty_directory(sub.get(), stop)) return Pass::kStopped;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? Pass::kRemovedSome : Pass::kRemovedNone;
}

// One pass over the entries of `dir`, removing each.
Pass remove_entries(int dir, const std::atomic<bool>& stop) noexcept {
  int listed = ::dup(dir);
  if (listed < 0) return Pass::kRemovedNone;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return Pass::kRemovedNone;
  }
  // The copy shares its offset with `dir`, where the last pass ended.
  ::rewinddir(entries);
  Pass result = Pass::kRemovedNone;
  while (const dirent* entry = ::readdir(entries)) {
    if (stop.load()) {
      result = Pass::kStopped;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Pass removed = remove_entry(dir, entry->d_name, entry->d_type, stop);
    if (removed == Pass::kStopped) {
      result = Pass::kStopped;
      break;
    }
    if (removed == Pass::kRemovedSome) result = Pass::kRemovedSome;
  }
  ::closedir(entries);
  return result;
}

// Empties `dir`; false when stopped. A directory listed while its entries
// go may skip some of them: passes go on while one still removes anything.
bool empty_directory(int dir, const std::atomic<bool>& stop) noexcept {
  for (;;) {
    Pass pass = remove_entries(dir, stop);
    if (pass == Pass::kStopped) return false;
    if (pass == Pass::kRemovedNone) return true;
  }
}

// `dir` moved to a fresh trash name beside it; `dir` itself when it
// cannot be moved.
fs::path moved_out(const fs::path& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path trash = dir.parent_path() / (std::string(kTrashPrefix) + common::random_alnum(6));
    int error = common::rename_no_replace(dir, trash);
    if (error == 0) return trash;
    if (error != EEXIST && error != ENOTEMPTY) break;
  }
  return dir;
}

}  // namespace

bool remove_tree(const fs::path& dir, const std::atomic<bool>& stop) noexcept {
  common::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  if (!empty_directory(fd.get(), stop)) return false;
  fd.reset();
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

Remover::~Remover() {
  {
    std::lock_guard guard(lock_);
    stop_.store(true);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Remover::remove(const fs::path& dir) noexcept {
  try {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(dir);
      // A thread that could not be started is tried again with the next
      // folder; until then the queue waits.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    changed_.notify_all();
  } catch (...) {
    // Left where it lies for the next start's sweep.
  }
}

void Remover::wait_idle() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
}

void Remover::loop() noexcept {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stop_.load() || !queue_.empty(); });
    if (stop_.load()) return;
    fs::path dir = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    guard.unlock();
    remove_tree(dir, stop_);
    guard.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

Remover& remover() {
  static Remover instance;
  return instance;
}

void discard(const fs::path& dir) noexcept {
  try {
    Remover& queue = remover();
    fs::path target = dir;
    try {
      target = moved_out(dir);
    } catch (...) {
      // Removed under its own name, which the sweep knows as well.
    }
    queue.remove(target);
  } catch (...) {
    // Left under its own name for the next start's sweep.
  }
}

}  // namespace preview
