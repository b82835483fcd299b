// The default extension libraries: one published release, its verified
// module files, and the key that pins a project's exact files to a release.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/sha256.h"

namespace default_libraries {

// Module file name ("json.lua") -> its bytes (valid UTF-8), in byte order.
using Modules = std::map<std::string, std::string>;

inline constexpr std::uint64_t kMaxArchiveBytes = 16'777'216;
inline constexpr std::uint64_t kMaxUnpackedBytes = 67'108'864;
inline constexpr std::size_t kMaxEntries = 2048;
inline constexpr std::size_t kMaxDocumentBytes = 8192;

// One published release. The release document and the stored record are
// the same JSON object {"sha256", "size", "version"}.
struct Release {
  std::string version;  // "v" + 4 digits + three dotted numbers (1-2, 1-2, 1-6 digits)
  std::string sha256;   // 64 lower-case hex characters: the archive's digest
  std::uint64_t size = 0;  // the archive's size, 1 to kMaxArchiveBytes

  // Parses a release document or record. Throws common::Error: the JSON
  // reader's error, or "默认扩展库清单无效。" for values outside the rules.
  static Release parse(std::string_view bytes);

  // The compact record, keys in byte order: {"sha256":..,"size":..,"version":..}.
  std::string record() const;

  bool operator==(const Release&) const = default;
};

// A release ready for use.
struct Snapshot {
  Release release;
  Modules modules;
};

// Verifies `archive` against `release` (size, digest, then layout) and
// answers its modules: entries "lib/<name>.lua" keyed by "<name>.lua".
// Throws common::Error with the message of the first failed check.
Modules modules(std::string_view archive, const Release& release);

// Writes `bytes` to `path` through a ".tmp" file in the same directory,
// flushed and renamed into place. Throws "无效的扩展库路径" when `path` has
// no parent directory, else the file error; the old file survives a failure.
void atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The project key: lower-case hex SHA-256 over the map in key order, each
// entry as u64-LE path length, path, u64-LE content length, content.
// `Map` is an ordered map from path to std::string or std::string_view.
template <class Map>
std::string project_key(const Map& files) {
  common::Sha256 sha;
  auto length = [&sha](std::uint64_t n) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    sha.update(std::string_view(bytes, 8));
  };
  for (const auto& [path, content] : files) {
    std::string_view name(path);
    std::string_view data(content);
    length(name.size());
    sha.update(name);
    length(data.size());
    sha.update(data);
  }
  return sha.hex_digest();
}

}  // namespace default_libraries
