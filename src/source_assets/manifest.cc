/*
 * Ties projects to cached blobs: a resource list is checked and stored as the project's manifest,
 * then used later to hand out one blob or lay out all of them in a work directory. attach writes
 * the manifest only after transfer has reported each entry complete; read_for_device and stage
 * start from stored entries and check them again. A blob is found by its digest alone, while the
 * manifest key decides where stage puts the copy.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/files.h"
#include "common/sha256.h"
#include "project/parse.h"
#include "project/path.h"
#include "project/store.h"
#include "source_assets/internal.h"

namespace source_assets {
namespace {

namespace fs = std::filesystem;
using common::json;

constexpr std::string_view kDevicePrefix = "resources/";
constexpr std::string_view kPreviewPrefix = "preview-resources/";
constexpr char kBadPath[] = "资源路径无效。";
constexpr char kBadDigest[] = "资源摘要无效。";

// Without a digest text the result is empty, which transfer refuses because is_digest needs 64
// characters.
std::string sha256_of(const json& entry) {
  auto digest = common::text(common::arg(entry, "sha256"));
  return digest ? *digest : std::string();
}

// Reads at most `limit` bytes from the start of `path`.
std::string read_prefix(const fs::path& path, std::uint64_t limit) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) common::throw_system(errno);
  // The buffer is allocated in full up front, so callers must bound the limit; read_for_device
  // does so by calling transfer first, which refuses sizes above kMaxBlobBytes.
  std::string out(limit, '\0');
  std::uint64_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_system(errno);
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// Only the part after the prefix goes to path_ok, since that is what stage joins to the work
// directory: "resources/sd/a.png" is tested as "sd/a.png".
bool is_resource_path(std::string_view key) {
  std::string_view rest;
  if (key.starts_with(kDevicePrefix)) {
    rest = key.substr(kDevicePrefix.size());
  } else if (key.starts_with(kPreviewPrefix)) {
    rest = key.substr(kPreviewPrefix.size());
  } else {
    return false;
  }
  return rest.size() >= 3 && (rest.starts_with("sd/") || rest.starts_with("little_flash/")) &&
         rest.find('\\') == std::string_view::npos && project::path_ok(rest);
}

// The result points into the characters of `key`, which must outlive it. A key with neither prefix
// gives an empty view; stage rules that out by calling is_resource_path first.
std::string_view storage_path(std::string_view key) {
  if (key.starts_with(kDevicePrefix)) return key.substr(kDevicePrefix.size());
  if (key.starts_with(kPreviewPrefix)) return key.substr(kPreviewPrefix.size());
  return {};
}

json attach(const fs::path& root, const json& id, const json& resources, const FreeSpace& free_space) {
  fs::path dir = project::project(root, id);
  if (!resources.is_object()) throw common::Error("资源清单格式无效。");
  if (resources.size() > kMaxResources) throw common::Error("资源数量超过上限。");
  for (const auto& [key, entry] : resources.items()) {
    if (!is_resource_path(key)) throw common::Error(kBadPath);
    // A size that cannot be read counts as 0, which transfer refuses as below its minimum of 1.
    std::uint64_t size = common::non_negative_integer(common::arg(entry, "size")).value_or(0);
    json status = transfer(root, sha256_of(entry), size, std::nullopt, free_space);
    // Only a complete blob answers its full size: with 300 of 1000 bytes uploaded the offset is
    // 300, and a partial file of 1000 bytes or more counts as 0.
    if (status["offset"] != size) throw common::Error("模拟器资源尚未准备完成。");
  }
  // Reached only when all entries have passed, so a refused list leaves the earlier manifest in
  // place.
  common::atomic_write(dir / kManifestFile, common::dump(resources));
  return {{"ok", true}};
}

json manifest(const fs::path& root, const json& id) {
  auto bytes = detail::read_if_present(project::project(root, id) / kManifestFile);
  if (!bytes) return json::object();
  json value = project::parse_json(*bytes);
  if (!value.is_object()) throw common::Error("资源清单格式无效。");
  return value;
}

std::string read_for_device(const fs::path& root, const json& entry, const FreeSpace& free_space) {
  auto digest = common::text(common::arg(entry, "sha256"));
  if (!digest) throw common::Error(kBadDigest);
  auto size = common::non_negative_integer(common::arg(entry, "size"));
  if (!size) throw common::Error("资源大小无效。");
  // The final false keeps this call, which may run without the write lock, from deleting a partial
  // file that an upload is just finishing.
  json status = detail::transfer(root, *digest, *size, std::nullopt, free_space, false);
  if (status["offset"] != *size) throw common::Error("设备资源尚未准备完成。");
  // One byte more than expected tells a grown file from a complete one.
  std::string bytes = read_prefix(detail::cache_dir(root) / *digest, *size + 1);
  // The length is compared first, so a wrong one costs no hashing: for size 10 and a file of 12
  // bytes, 11 are read and refused.
  if (bytes.size() != *size || common::sha256_hex(bytes) != *digest) {
    throw common::Error("设备资源缓存校验失败，请重新打开项目。");
  }
  return bytes;
}

void stage(const fs::path& root, const json& id, const fs::path& work_dir, const FreeSpace& free_space) {
  json resources = manifest(root, id);
  for (const auto& [key, entry] : resources.items()) {
    // The manifest is a file on disk: its keys and digests are checked as
    // strictly as when it was attached, so a tampered one can neither
    // write outside the work directory nor read another file.
    if (!is_resource_path(key)) throw common::Error(kBadPath);
    fs::path destination = work_dir / storage_path(key);
    // Free space is asked for again before each copy, so the space taken by earlier copies is
    // already counted. An entry without a usable size skips this check.
    if (auto size = common::non_negative_integer(common::arg(entry, "size"));
        size && free_space(work_dir) < *size) {
      throw common::Error("磁盘空间不足，无法准备模拟器资源：" + key);
    }
    if (!destination.has_parent_path()) throw common::Error("资源目录无效。");
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw common::Error(ec.message());
    auto digest = common::text(common::arg(entry, "sha256"));
    if (!digest || !detail::is_digest(*digest)) throw common::Error(kBadDigest);
    // Overwriting is needed because both prefixes lead to one place: "resources/sd/a.png" and
    // "preview-resources/sd/a.png" both land at "sd/a.png".
    fs::copy_file(detail::cache_dir(root) / *digest, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) throw common::Error("无法准备模拟器资源，请检查磁盘空间。", {ec.message()});
  }
}

namespace detail {

// The whole of `path`, or nullopt when it does not exist.
std::optional<std::string> read_if_present(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file counts as absent. purge depends on this: a manifest that exists but
    // cannot be opened must throw, or its blobs would look unreferenced.
    if (errno == ENOENT) return std::nullopt;
    common::throw_system(errno);
  }
  std::string out;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_system(errno);
    }
    if (n == 0) return out;
    out.append(block, static_cast<std::size_t>(n));
  }
}

}  // namespace detail
}  // namespace source_assets
