/*
 * Wraps POSIX file calls, retrying interrupted reads and writes and carrying on after short ones.
 * Most failures leave as an Error made from errno, which has to be read before another call can
 * change it; rename_no_replace() returns the code instead. atomic_write() combines Fd, write_all()
 * and sync_path(), while read_file() and read_regular_file() differ in how they open the path and
 * then share read_fd().
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "common/error.h"
#include "common/random.h"
#include "common/sha256.h"

namespace common {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second reset harmless: the number may by then belong to another open file.
  fd_ = -1;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_path(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_system(errno);
  if (::fsync(fd.get()) != 0) throw_system(errno);
}

// The temporary file sits in the target's own directory because rename() cannot cross file
// systems. The data is flushed before the rename, so the final name never points at contents that
// are not yet on disk. The umask still narrows `mode`.
void atomic_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = dir / (".tmp" + random_alnum(6));
    // O_EXCL makes the open fail on a name already taken, so another writer's temporary file is
    // never touched. Only that failure draws a new name, up to 16 times.
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) throw_system(errno);
  }
  if (!fd) throw_system(EEXIST);
  try {
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) throw_system(errno);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_system(errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // Flushes the directory entry the rename changed. A failure here throws with the new file
  // already in place.
  sync_path(dir);
}

std::string read_file(const std::filesystem::path& path) {
  // The largest size_t stands for no limit.
  return read_file(path, static_cast<std::size_t>(-1));
}

namespace {

// Reads at most `limit` bytes from `fd`.
std::string read_fd(int fd, std::size_t limit) {
  std::string out;
  // A regular file's size, known up front, spares the string its growth
  // (each step a copy of all read so far).
  struct stat info {};
  // The size is only a hint for the reservation; the loop below reads until end of file or the
  // limit, so a file that grows or shrinks meanwhile is still handled.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
  }
  char buffer[65536];
  while (out.size() < limit) {
    // Keeps the last read inside the limit: with 100000 and a full first read of 65536, the second
    // asks for 34464.
    auto want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_system(errno);
  return read_fd(fd.get(), limit);
}

std::optional<Fd> open_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  // Checked before opening as well, because merely opening a device can have effects. Any stat
  // failure, not just a missing file, gives nullopt.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Non-blocking open: should the path have become a FIFO since the
  // check, the open returns at once and the descriptor check refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_system(errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  // Non-blocking mode was needed for the open alone; the other status flags are kept.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) throw_system(errno);
  return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  return read_fd(fd->get(), limit);
}

std::size_t read_full(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::filesystem::path make_unique_directory(const std::filesystem::path& parent, std::string_view prefix,
                                            mode_t mode) {
  // mkdir() checks and creates in one step, so two callers drawing the same name cannot both get
  // the directory.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = parent / (std::string(prefix) + random_alnum(6));
    if (::mkdir(dir.c_str(), mode) == 0) return dir;
    if (errno != EEXIST) throw_system(errno);
  }
  throw_system(EEXIST);
}

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(path, ec);
  if (ec) throw Error(path.string(), {ec.message()});
  return out;
}

// `path` is inside when every component of `dir` matches its start. "/a/bc" is not within "/a/b",
// since "bc" and "b" differ as components; a directory is within itself.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto [end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return end == dir.end();
}

std::string file_sha256(const std::filesystem::path& path) {
  constexpr std::size_t kReadChunk = 1 << 16;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path.string(), {system_message(errno)});
  Sha256 digest;
  std::string buffer(kReadChunk, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The final read usually comes up short and ends the loop, so only the bytes it delivered are
    // hashed, not what the previous read left in the buffer.
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end sets the stream's fail bit too; only bad() tells a read error apart.
  if (in.bad()) throw Error(path.string(), {system_message(EIO)});
  return digest.hex_digest();
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes can mean that the flag or the call is unsupported. Any other, such as EEXIST
  // for a taken target, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace common
