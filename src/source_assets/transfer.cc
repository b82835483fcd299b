#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <cerrno>
#include <vector>

#include "common/direct_write.h"
#include "common/error.h"
#include "common/files.h"
#include "common/sha256.h"
#include "source_assets/internal.h"

namespace source_assets {
namespace {

namespace fs = std::filesystem;
using common::json;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::size_t kHashBlock = 131'072;
constexpr char kWriteFailed[] = "无法写入模拟器资源，请检查磁盘空间。";

json status(std::uint64_t offset) { return {{"offset", offset}}; }

[[noreturn]] void write_failed(int errno_value) {
  throw common::Error(kWriteFailed, {common::system_message(errno_value)});
}

void create_cache_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw common::Error(ec.message());
}

// Adds the whole file, from its start, to `digest` in kHashBlock reads.
void hash_into(int fd, common::Sha256& digest) {
  if (::lseek(fd, 0, SEEK_SET) != 0) common::throw_system(errno);
  std::vector<char> block(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_system(errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

// The digest of a partial blob so far, kept between its chunks so that the
// last one need not read the whole file again. It holds for the file it was
// taken on only while that file is unchanged: same device, inode, length
// and modification time; otherwise the file is hashed from its start.
struct Progress {
  dev_t device = 0;
  ino_t inode = 0;
  off_t length = 0;
  timespec modified{};
  std::unique_ptr<common::Sha256> digest;
};

// Uploads in progress, by ".part" path; a few at a time.
constexpr std::size_t kMaxProgress = 16;
std::mutex progress_mutex;
std::map<std::string, Progress> progress;  // guarded by progress_mutex

bool same_file(const Progress& p, const struct stat& st) {
  return p.device == st.st_dev && p.inode == st.st_ino && p.length == st.st_size &&
         p.modified.tv_sec == st.st_mtim.tv_sec && p.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The digest of everything in `fd` (open on `part`), taken over from the
// previous chunk when it still holds, else hashed from the start.
std::unique_ptr<common::Sha256> take_progress(const fs::path& part, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) common::throw_system(errno);
  {
    std::lock_guard lock(progress_mutex);
    auto found = progress.find(part.native());
    if (found != progress.end()) {
      Progress taken = std::move(found->second);
      progress.erase(found);
      if (same_file(taken, st)) return std::move(taken.digest);
    }
  }
  auto digest = std::make_unique<common::Sha256>();
  hash_into(fd, *digest);
  return digest;
}

void keep_progress(const fs::path& part, int fd, std::unique_ptr<common::Sha256> digest) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;  // the next chunk hashes from the start
  Progress kept{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(digest)};
  std::lock_guard lock(progress_mutex);
  if (progress.size() >= kMaxProgress) progress.erase(progress.begin());
  progress.insert_or_assign(part.native(), std::move(kept));
}

// Appends `bytes` at `offset` (the file's length); a failed write leaves
// the file at its previous length so the client can send the chunk again.
void append(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int write_errno = errno;
      if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) write_failed(errno);
      write_failed(write_errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends the chunk, its whole blocks past the page cache, while another
// thread adds it to `digest`.
void append_hashed(const fs::path& part, int fd, std::uint64_t offset, std::string_view bytes,
                   common::Sha256& digest) {
  auto hashing = std::async(std::launch::async, [&digest, bytes] { digest.update(bytes); });
  try {
    common::DirectWrite direct = common::write_direct(part, offset, bytes);
    if (direct.error != 0) {
      if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) write_failed(errno);
      write_failed(direct.error);
    }
    append(fd, offset, bytes.substr(direct.written));
  } catch (...) {
    hashing.wait();
    throw;
  }
  hashing.get();
}

}  // namespace

std::uint64_t available_space(const fs::path& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) common::throw_system(errno);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

json transfer(const fs::path& root, std::string_view digest, std::uint64_t size,
              const std::optional<Chunk>& chunk, const FreeSpace& free_space) {
  return detail::transfer(root, digest, size, chunk, free_space, true);
}

namespace detail {

fs::path cache_dir(const fs::path& root) { return root / kCacheDir; }

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

json transfer(const fs::path& root, std::string_view digest, std::uint64_t size,
              const std::optional<Chunk>& chunk, const FreeSpace& free_space, bool cleanup_stale) {
  if (!is_digest(digest)) throw common::Error("资源摘要无效。");
  if (size < 1 || size > kMaxBlobBytes) throw common::Error("资源大小无效。");
  fs::path dir = cache_dir(root);
  create_cache_dir(dir);

  fs::path blob = dir / std::string(digest);
  struct stat st;
  if (::stat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) != size) throw common::Error("缓存资源大小不匹配。");
    // Whoever was just told the blob is complete may attach it later: a
    // fresh modification time keeps the start-up purge from taking it
    // meanwhile. Failure is harmless.
    ::utimensat(AT_FDCWD, blob.c_str(), nullptr, 0);
    return status(size);
  }

  fs::path part = dir / (std::string(digest) + ".part");
  std::uint64_t n = 0;
  if (::stat(part.c_str(), &st) == 0) n = static_cast<std::uint64_t>(st.st_size);
  if (n >= size) {
    // Left by a crash between the last append and the rename. Without the
    // write lock the upload may be completing right now: leave it.
    if (cleanup_stale) ::unlink(part.c_str());
    n = 0;
  }

  std::uint64_t rest = size - n;
  if (free_space(dir) < rest) {
    throw common::Error(fmt::format("磁盘空间不足，当前资源还需 {} MiB。", (rest + kMiB - 1) / kMiB));
  }
  if (!chunk) return status(n);

  if (chunk->offset != n || chunk->bytes.empty() || chunk->bytes.size() > rest) {
    throw common::Error("资源分块位置无效，请重试。");
  }
  common::Fd fd(::open(part.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) write_failed(errno);
  auto hashed = take_progress(part, fd.get());
  append_hashed(part, fd.get(), n, chunk->bytes, *hashed);
  std::uint64_t end = n + chunk->bytes.size();
  if (end < size) {
    keep_progress(part, fd.get(), std::move(hashed));
    return status(end);
  }

  if (hashed->hex_digest() != digest) {
    if (::unlink(part.c_str()) != 0) common::throw_system(errno);
    throw common::Error("资源校验失败，请重新下载。");
  }
  // The blob's name promises its content: it reaches the disk before the
  // rename publishes it, so a power cut cannot leave a torn blob behind a
  // valid name.
  if (::fsync(fd.get()) != 0) write_failed(errno);
  fd.reset();
  if (::rename(part.c_str(), blob.c_str()) != 0) common::throw_system(errno);
  return status(size);
}

}  // namespace detail
}  // namespace source_assets
