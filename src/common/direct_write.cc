#include "common/direct_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/files.h"

namespace common {
namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kPiece = 4 * 1024 * 1024;

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

// Block-aligned room for one piece, kept by each thread for its next write.
char* aligned_room() {
  thread_local std::unique_ptr<char, FreeAligned> room(static_cast<char*>(std::aligned_alloc(kBlock, kPiece)));
  return room.get();
}

}  // namespace

DirectWrite write_direct(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  DirectWrite result;
  const std::size_t whole = bytes.size() / kBlock * kBlock;
  if (offset % kBlock != 0 || whole == 0) return result;
  Fd fd(::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
  char* room = fd ? aligned_room() : nullptr;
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
