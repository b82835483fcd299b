// Durable file writes: a file is written under a ".tmp" name in its own
// directory, flushed, renamed into place, and the directory flushed, so a
// crash leaves either the old file or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace common {

// Writes `bytes` to `path` atomically (see above). `mode` applies to the
// new file. Throws common::Error with the system's message; the temporary
// file never outlives a failure.
void atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes all of `bytes` to `fd`; throws common::Error on failure.
void write_all(int fd, std::string_view bytes);

// fsync of the file or directory at `path`; throws common::Error.
void sync_path(const std::filesystem::path& path);

// Reads the whole file; throws common::Error with the system's message.
std::string read_file(const std::filesystem::path& path);

// Reads at most `limit` bytes of the file (callers that must refuse a
// longer file ask for limit + 1 and compare).
std::string read_file(const std::filesystem::path& path, std::size_t limit);

// Reads at most `limit` bytes of `path` when it names a regular file
// (symbolic links followed); nullopt for anything else (missing, a
// directory, a FIFO, a device), checked on the open descriptor too, so a
// FIFO never blocks the caller. Open and read failures throw.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace common
