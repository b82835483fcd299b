#include "fixture.h"

namespace source_assets_test {
namespace {

using Clock = std::chrono::system_clock;
using Purge = Cache;

constexpr time_t kNow = 1'800'000'000;
constexpr long kDay = 86'400;

Clock::time_point now() { return Clock::from_time_t(kNow); }

std::string digest_of(char c) { return std::string(64, c); }

TEST_F(Purge, AgesAndReferences) {
  std::string referenced_blob = digest_of('1');
  std::string referenced_part = digest_of('2');
  write(manifest_file(), json({{"resources/sd/a", {{"sha256", referenced_blob}, {"size", 1}}},
                               {"preview-resources/sd/b", {{"sha256", referenced_part}, {"size", 9}}}})
                             .dump());
  struct Case {
    std::string name;
    long age;  // seconds before now; negative: in the future
    bool kept;
  };
  const Case cases[] = {
      {digest_of('a'), 7 * kDay, false},      // exactly the limit
      {digest_of('b'), 7 * kDay - 1, true},
      {digest_of('c'), 30 * kDay, false},
      {digest_of('d'), -kDay, true},
      {digest_of('e') + ".part", kDay, false},
      {digest_of('f') + ".part", kDay - 1, true},
      {digest_of('A'), 7 * kDay, false},      // upper case is ours too
      {referenced_blob, 30 * kDay, true},
      {referenced_part + ".part", 30 * kDay, true},
      {referenced_part, 30 * kDay, true},
      {"abcd", 30 * kDay, true},
      {".part", 30 * kDay, true},
      {"notes.txt", 30 * kDay, true},
      {digest_of('a').substr(1), 30 * kDay, true},
      {digest_of('a') + ".tmp", 30 * kDay, true},
      {digest_of('g').substr(1) + "G", 30 * kDay, true},
  };
  for (const auto& c : cases) {
    write(cache() / c.name, "x");
    set_mtime(cache() / c.name, {kNow - c.age, 0});
  }
  // Something other than a regular file is never touched.
  fs::create_directories(cache() / digest_of('9'));
  set_mtime(cache() / digest_of('9'), {kNow - 30 * kDay, 0});
  fs::create_symlink("/nonexistent", cache() / digest_of('8'));
  // Other things in the workspace root are not manifests.
  write(root() / "drafts.sqlite3", "not a directory");
  fs::create_directories(root() / "empty-dir");

  source_assets::purge(root(), now());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(cache() / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(cache() / digest_of('9')));
  EXPECT_TRUE(fs::is_symlink(cache() / digest_of('8')));
}

TEST_F(Purge, BadManifestStopsThePurgeBeforeAnyDeletion) {
  write(cache() / digest_of('a'), "x");
  set_mtime(cache() / digest_of('a'), {kNow - 30 * kDay, 0});
  for (std::string bad : {"{", "[]", "\"text\""}) {
    write(manifest_file(), bad);
    EXPECT_FALSE(error_of([&] { source_assets::purge(root(), now()); }).empty()) << bad;
    EXPECT_TRUE(fs::exists(cache() / digest_of('a')));
  }
}

TEST_F(Purge, NothingToDoWithoutACacheDirectory) {
  write(manifest_file(), "{");  // not even read
  source_assets::purge(root(), now());
  write(cache(), "a file");
  source_assets::purge(root(), now());
}

}  // namespace
}  // namespace source_assets_test
