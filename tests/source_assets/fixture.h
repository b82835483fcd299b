// The fixture of the resource cache tests: a workspace root, a stored
// project, a free-space seam the test sets, and file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "common/files.h"
#include "common/sha256.h"
#include "project/helpers.h"
#include "project/store.h"
#include "source_assets/source_assets.h"

namespace source_assets_test {

namespace fs = std::filesystem;
using common::json;
using project_test::error_of;

// Has the form the project store demands, 32 lower-case hex digits.
inline constexpr char kId[] = "0123456789abcdef0123456789abcdef";

// Tests derive from this to get a fresh root each, with the project kId already stored so that its
// directory exists. The path helpers only compute names and create nothing.
class Cache : public ::testing::Test {
 protected:
  Cache() {
    project::store(root(), {{"id", kId}, {"name", "demo"}, {"entry", "main.lua"}}, "ZIP");
  }

  const fs::path& root() { return root_.path(); }
  fs::path cache() { return root() / "source-assets"; }
  fs::path blob(const std::string& digest) { return cache() / digest; }
  // A blob is named by its digest alone; the .part suffix marks the path of an upload still under
  // way.
  fs::path part(const std::string& digest) { return cache() / (digest + ".part"); }
  fs::path manifest_file() { return root() / kId / "resources.json"; }

  // The free space every call sees; plenty unless a test says otherwise.
  source_assets::FreeSpace free_space() {
    // The lambda reads free_ when called, so a test can change it between calls. It holds this and
    // must not outlive the fixture.
    return [this](const fs::path&) { return free_; };
  }

  json status(const std::string& digest, std::uint64_t size) {
    // Without a chunk no bytes are handed over; the call just asks about the digest.
    return source_assets::transfer(root(), digest, size, std::nullopt, free_space());
  }
  json chunk(const std::string& digest, std::uint64_t size, std::uint64_t offset, std::string_view bytes) {
    return source_assets::transfer(root(), digest, size, source_assets::Chunk{offset, bytes}, free_space());
  }
  // Uploads `content` whole, as a complete blob.
  std::string put(const std::string& content) {
    // The digest is computed from the content itself, and one chunk at offset 0 covers the full
    // size.
    std::string digest = common::sha256_hex(content);
    chunk(digest, content.size(), 0, content);
    return digest;
  }

  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const fs::path& path) { return common::read_file(path); }

  static void set_mtime(const fs::path& path, timespec when) {
    timespec times[2] = {when, when};
    // Acts on a symbolic link itself, not on its target; mtime matches this by using lstat.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  static timespec mtime(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mtim;
  }

  std::uint64_t free_ = std::numeric_limits<std::uint64_t>::max();

 private:
  project_test::TempRoot root_;
};

}  // namespace source_assets_test
