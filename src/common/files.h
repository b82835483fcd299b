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

// Makes a new directory `prefix` + 6 random letters and digits in
// `parent`, never reusing one that exists (retried on a collision).
// Throws common::Error with the system's message.
std::filesystem::path make_unique_directory(const std::filesystem::path& parent, std::string_view prefix,
                                            mode_t mode = 0755);

// `path` with symbolic links resolved; a file-system error names the path.
std::filesystem::path resolved(const std::filesystem::path& path);

// Whether canonical `path` lies inside canonical `dir`, by components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// The lower-case SHA-256 of a file, hashed as it is read; a read error
// names the path.
std::string file_sha256(const std::filesystem::path& path);

// Moves `from` to `to` unless `to` exists; 0 or the errno. Linux rename()
// would silently replace an empty directory at `to`; renameat2 refuses.
// File systems without RENAME_NOREPLACE fall back to rename(), which still
// refuses a non-empty target.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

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

// The first step of read_regular_file: `path` opened for blocking reads
// when it names a regular file, nullopt for anything else; an open
// failure throws. For callers that read the bytes where they belong.
std::optional<Fd> open_regular_file(const std::filesystem::path& path);

// Reads up to `size` bytes into `into`, as many as the file still has:
// fewer only at its end. Throws common::Error with the system's message.
std::size_t read_full(int fd, char* into, std::size_t size);

}  // namespace common
