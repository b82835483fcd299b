// The resource cache: project resources too large for the project ZIP,
// uploaded in chunks and kept once per distinct content in
// `<root>/source-assets`, each blob named by the lower-case hex SHA-256 of
// its content. An upload in progress is `<digest>.part`, whose length is
// the upload offset. Each project's `resources.json` maps its resource
// paths ("resources/sd/a.png", "preview-resources/little_flash/f.bin") to
// {"sha256", "size", ...} entries.
//
// Locking: `transfer` and `attach` change the cache and must run under the
// service's workspace write lock, so two uploads never append to the same
// partial file. `manifest`, `read_for_device` and `stage` only read and may
// run without it: their status checks never delete anything, so they
// cannot destroy an upload that is completing under the lock. `purge`
// runs once at start-up before requests are served. Thread-safe otherwise
// (no state in memory).
//
// `root` is the canonical source-workspaces directory. Failures are
// common::Error with the user-facing sentence.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace source_assets {

inline constexpr std::string_view kCacheDir = "source-assets";
inline constexpr std::string_view kManifestFile = "resources.json";
inline constexpr std::uint64_t kMaxBlobBytes = 1'073'741'824;  // 1 GiB
inline constexpr std::size_t kMaxResources = 2'048;
// Unreferenced content older than this is removed by `purge`.
inline constexpr std::chrono::seconds kPartialMaxAge{86'400};
inline constexpr std::chrono::seconds kBlobMaxAge{604'800};

// Bytes available to unprivileged users on the file system that holds
// `path` (an existing directory). The seam that lets tests play a full
// disk.
using FreeSpace = std::function<std::uint64_t(const std::filesystem::path& path)>;

// statvfs: available blocks times fragment size; throws the system error.
std::uint64_t available_space(const std::filesystem::path& path);

// One piece of an upload: `bytes` belong at `offset` of the blob.
struct Chunk {
  std::uint64_t offset = 0;
  std::string_view bytes;
};

// Status query (no chunk) or chunk upload for the blob `digest` of `size`
// bytes; answers {"offset": n}, the bytes the cache holds (n == size once
// complete). A complete upload is verified before it becomes the blob; the
// digest is taken chunk by chunk as they arrive (kept in memory between
// chunks while the partial file is unchanged). Caller holds the workspace
// write lock.
common::json transfer(const std::filesystem::path& root, std::string_view digest, std::uint64_t size,
                      const std::optional<Chunk>& chunk,
                      const FreeSpace& free_space = available_space);

// Checks `resources` (object of resource path -> entry, every blob
// complete) and writes it as the project's resources.json; {"ok": true}.
// Caller holds the workspace write lock.
common::json attach(const std::filesystem::path& root, const common::json& id,
                    const common::json& resources, const FreeSpace& free_space = available_space);

// The project's resources.json; an empty object when it has none.
common::json manifest(const std::filesystem::path& root, const common::json& id);

// The bytes of the blob a manifest entry names, checked against its size
// and digest once more.
std::string read_for_device(const std::filesystem::path& root, const common::json& entry,
                            const FreeSpace& free_space = available_space);

// Copies every blob of the project's manifest into `work_dir` at the key
// without its "resources/" or "preview-resources/" prefix; a later key
// replaces an earlier one at the same place.
void stage(const std::filesystem::path& root, const common::json& id,
           const std::filesystem::path& work_dir, const FreeSpace& free_space = available_space);

// Deletes blobs no resources.json references that are at least
// kBlobMaxAge old and such partial uploads at least kPartialMaxAge old.
void purge(const std::filesystem::path& root,
           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A manifest key: "resources/" or "preview-resources/", then "sd/..." or
// "little_flash/..." that is a valid project path without backslashes.
bool is_resource_path(std::string_view key);

// The part of a resource path after its prefix ("sd/a.png").
std::string_view storage_path(std::string_view key);

}  // namespace source_assets
