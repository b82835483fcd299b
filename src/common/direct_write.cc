#include "common/direct_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/files.h"

namespace common {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kPiece = 4 * 1024 * 1024;

// The rooms made so far and those not in use. Never destroyed: a write on
// a thread still running at exit keeps its room.
struct Rooms {
  Rooms() { idle.reserve(kDirectRooms); }  // giving one back never allocates
  std::mutex mutex;
  std::vector<char*> idle;  // guarded by mutex
  std::size_t made = 0;     // guarded by mutex
};

Rooms& rooms() {
  static Rooms* rooms = new Rooms;
  return *rooms;
}

}  // namespace

DirectRoom::DirectRoom() {
  Rooms& all = rooms();
  std::lock_guard lock(all.mutex);
  if (!all.idle.empty()) {
    room_ = all.idle.back();
    all.idle.pop_back();
  } else if (all.made < kDirectRooms) {
    room_ = static_cast<char*>(std::aligned_alloc(kBlock, kPiece));
    if (room_ != nullptr) ++all.made;
  }
}

DirectRoom::~DirectRoom() {
  if (room_ == nullptr) return;
  Rooms& all = rooms();
  std::lock_guard lock(all.mutex);
  all.idle.push_back(room_);
}

std::size_t direct_rooms_made() {
  Rooms& all = rooms();
  std::lock_guard lock(all.mutex);
  return all.made;
}

DirectWrite write_direct(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  DirectWrite result;
  const std::size_t whole = bytes.size() / kBlock * kBlock;
  if (offset % kBlock != 0 || whole == 0) return result;
  Fd fd(::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  if (!fd) return result;
  DirectRoom held;
  char* room = held.get();
  if (room == nullptr) return result;
  while (result.written < whole) {
    const std::size_t piece = std::min(kPiece, whole - result.written);
    std::memcpy(room, bytes.data() + result.written, piece);
    std::size_t done = 0;
    while (done < piece) {
      ssize_t n = ::pwrite(fd.get(), room + done, piece - done, static_cast<off_t>(offset + result.written + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Refused at the first block: this file system takes no direct writes.
        if (errno != EINVAL || result.written + done != 0) result.error = errno;
        result.written += done;
        return result;
      }
      done += static_cast<std::size_t>(n);
      if (n == 0 || static_cast<std::size_t>(n) % kBlock != 0) {
        result.written += done;
        return result;
      }
    }
    result.written += piece;
  }
  return result;
}

}  // namespace common
