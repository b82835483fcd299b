#include "fixture.h"

namespace source_assets_test {
namespace {

using Attach = Cache;
using ReadForDevice = Cache;
using Stage = Cache;

json entry(const std::string& digest, const json& size) { return {{"sha256", digest}, {"size", size}}; }

TEST(ResourcePath, KeyRule) {
  const std::pair<std::string, bool> cases[] = {
      {"resources/sd/a.png", true},
      {"preview-resources/little_flash/f.bin", true},
      {"resources/little_flash/studio_assets/x/y.bin", true},
      {"resources/img/a.png", false},
      {"assets/sd/a.png", false},
      {"resources/sd\\a.png", false},
      {"resources/sd/a\\b.png", false},
      {"resources/sd/../a.png", false},
      {"resources/sd/./a.png", false},
      {"resources/sd/", false},
      {"resources/sd", false},
      {"resources/sd//a.png", false},
      {"resources//sd/a.png", false},
      {"Resources/sd/a.png", false},
      {"resources/SD/a.png", false},
      {"resources/sd/con.txt", false},
  };
  for (const auto& [key, ok] : cases) EXPECT_EQ(source_assets::is_resource_path(key), ok) << key;
}

TEST_F(Attach, WritesTheManifestAsReceived) {
  std::string a = put("AAAA");
  std::string b = put("BB");
  json resources = {{"resources/sd/a.png", {{"sha256", a}, {"size", 4}, {"type", "image/png"}}},
                    {"preview-resources/little_flash/b.bin", entry(b, 2)}};
  EXPECT_EQ(source_assets::attach(root(), kId, resources, free_space()), json({{"ok", true}}));
  EXPECT_EQ(read(manifest_file()),
            R"({"preview-resources/little_flash/b.bin":{"sha256":")" + b +
                R"(","size":2},"resources/sd/a.png":{"sha256":")" + a + R"(","size":4,"type":"image/png"}})");
  EXPECT_EQ(source_assets::manifest(root(), kId), resources);

  EXPECT_EQ(source_assets::attach(root(), kId, json::object(), free_space()), json({{"ok", true}}));
  EXPECT_EQ(read(manifest_file()), "{}");
  // Nothing but the manifest was added to the project directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / kId), fs::directory_iterator()), 3);
}

TEST_F(Attach, RefusalsLeaveTheEarlierManifest) {
  std::string a = put("AAAA");
  write(manifest_file(), "EARLIER");
  std::string partial = common::sha256_hex("0123456789");
  chunk(partial, 10, 0, "01234");
  json too_many = json::object();
  for (int i = 0; i <= 2048; ++i) too_many["resources/sd/" + std::to_string(i)] = entry(a, 4);

  struct Case {
    json id;
    json resources;
    std::string message;
  };
  const Case cases[] = {
      {"0123", json::object(), "项目编号无效。"},
      {"fedcba9876543210fedcba9876543210", json::object(), "找不到此源码项目。: No such file or directory"},
      {kId, json::array(), "资源清单格式无效。"},
      {kId, nullptr, "资源清单格式无效。"},
      {kId, too_many, "资源数量超过上限。"},
      {kId, {{"resources/img/a.png", entry(a, 4)}}, "资源路径无效。"},
      // Every key is checked in order: a bad one after a good one fails too.
      {kId, {{"resources/sd/a.png", entry(a, 4)}, {"resources/sd/b\\c.png", entry(a, 4)}}, "资源路径无效。"},
      {kId, {{"resources/sd/a.png", entry(a, "4")}}, "资源大小无效。"},
      {kId, {{"resources/sd/a.png", entry(a, 4.0)}}, "资源大小无效。"},
      {kId, {{"resources/sd/a.png", entry(a, -4)}}, "资源大小无效。"},
      {kId, {{"resources/sd/a.png", {{"size", 4}}}}, "资源摘要无效。"},
      {kId, {{"resources/sd/a.png", "not an entry"}}, "资源摘要无效。"},
      {kId, {{"resources/sd/a.png", entry(a, 5)}}, "缓存资源大小不匹配。"},
      {kId, {{"resources/sd/p.bin", entry(partial, 10)}}, "模拟器资源尚未准备完成。"},
      {kId, {{"preview-resources/sd/n.bin", entry(std::string(64, 'e'), 3)}}, "模拟器资源尚未准备完成。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { source_assets::attach(root(), c.id, c.resources, free_space()); }), c.message)
        << c.resources.dump();
  }
  EXPECT_EQ(read(manifest_file()), "EARLIER");
  // Checking a partial upload's status keeps it.
  EXPECT_EQ(read(part(partial)), "01234");

  json exactly = json::object();
  for (int i = 0; i < 2048; ++i) exactly["resources/sd/" + std::to_string(i)] = entry(a, 4);
  EXPECT_EQ(source_assets::attach(root(), kId, exactly, free_space()), json({{"ok", true}}));
}

TEST_F(Attach, ManifestOfAProjectWithoutOneIsEmpty) {
  EXPECT_EQ(source_assets::manifest(root(), kId), json::object());
  write(manifest_file(), "[1]");
  EXPECT_EQ(error_of([&] { source_assets::manifest(root(), kId); }), "资源清单格式无效。");
  write(manifest_file(), "{");
  EXPECT_FALSE(error_of([&] { source_assets::manifest(root(), kId); }).empty());
}

TEST_F(ReadForDevice, ReturnsTheVerifiedBytes) {
  std::string a = put("AAAA");
  EXPECT_EQ(source_assets::read_for_device(root(), entry(a, 4), free_space()), "AAAA");

  struct Case {
    json entry;
    std::string message;
  };
  const Case cases[] = {
      {{{"size", 4}}, "资源摘要无效。"},
      {entry(a, "4"), "资源大小无效。"},
      {entry(a, -1), "资源大小无效。"},
      {entry(a, 4.5), "资源大小无效。"},
      {entry(std::string(64, 'e'), 4), "设备资源尚未准备完成。"},
      {entry(a, 5), "缓存资源大小不匹配。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { source_assets::read_for_device(root(), c.entry, free_space()); }), c.message)
        << c.entry.dump();
  }
  // A blob changed on disk behind the cache's back.
  write(blob(a), "AAAB");
  EXPECT_EQ(error_of([&] { source_assets::read_for_device(root(), entry(a, 4), free_space()); }),
            "设备资源缓存校验失败，请重新打开项目。");
}

// Without the write lock a status check must not delete: the full-length
// partial file may belong to an upload being hashed and renamed right now.
TEST_F(ReadForDevice, NeverDeletesAPartialUpload) {
  std::string digest = common::sha256_hex("0123456789");
  write(part(digest), "0123456789");
  EXPECT_EQ(error_of([&] { source_assets::read_for_device(root(), entry(digest, 10), free_space()); }),
            "设备资源尚未准备完成。");
  EXPECT_EQ(read(part(digest)), "0123456789");
}

TEST_F(Stage, CopiesEveryBlobWithoutThePrefix) {
  std::string a = put("AAAA");
  std::string b = put("BB");
  std::string c = put("CCC");
  write(manifest_file(), json({{"resources/sd/a.png", entry(a, 4)},
                               {"preview-resources/sd/a.png", entry(b, 2)},
                               {"preview-resources/little_flash/x/c.bin", entry(c, 3)}})
                             .dump());
  fs::path work = root() / "work";
  fs::create_directories(work);
  write(work / "sd/a.png", "OLD");
  source_assets::stage(root(), kId, work, free_space());
  // resources/ sorts after preview-resources/: it wins the shared place.
  EXPECT_EQ(read(work / "sd/a.png"), "AAAA");
  EXPECT_EQ(read(work / "little_flash/x/c.bin"), "CCC");
}

TEST_F(Stage, TamperedManifestCannotLeaveTheWorkDirectory) {
  std::string a = put("AAAA");
  write(root() / "secret", "SECRET");
  fs::path work = root() / "deep/work";
  fs::create_directories(work);
  struct Case {
    json resources;
    std::string message;
  };
  const Case cases[] = {
      {{{"resources/sd/../../../escaped", entry(a, 4)}}, "资源路径无效。"},
      {{{"resources/sd/a\\..\\..\\b", entry(a, 4)}}, "资源路径无效。"},
      {{{"resources/other/a", entry(a, 4)}}, "资源路径无效。"},
      {{{"resources/sd/a.bin", entry("../../secret", 6)}}, "资源摘要无效。"},
      {{{"resources/sd/a.bin", entry(std::string(64, 'A'), 6)}}, "资源摘要无效。"},
      {{{"resources/sd/a.bin", {{"size", 4}}}}, "资源摘要无效。"},
      {{{"resources/sd/a.bin", entry(std::string(64, 'e'), 4)}},
       "无法准备模拟器资源，请检查磁盘空间。: No such file or directory"},
  };
  for (const auto& c : cases) {
    write(manifest_file(), c.resources.dump());
    EXPECT_EQ(error_of([&] { source_assets::stage(root(), kId, work, free_space()); }), c.message)
        << c.resources.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "escaped"));
  EXPECT_FALSE(fs::exists(root() / "deep/escaped"));
  EXPECT_FALSE(fs::exists(work / "sd/a.bin"));
}

TEST_F(Stage, EachEntryNeedsItsOwnSizeInFreeSpace) {
  std::string a = put("AAAA");
  write(manifest_file(), json({{"resources/sd/a.bin", entry(a, 4)}, {"resources/sd/b.bin", entry(a, 4)}}).dump());
  fs::path work = root() / "work";
  fs::create_directories(work);
  free_ = 3;
  EXPECT_EQ(error_of([&] { source_assets::stage(root(), kId, work, free_space()); }),
            "磁盘空间不足，无法准备模拟器资源：resources/sd/a.bin");
  free_ = 4;  // not the sum: each entry is checked by itself
  source_assets::stage(root(), kId, work, free_space());
  EXPECT_EQ(read(work / "sd/b.bin"), "AAAA");
}

}  // namespace
}  // namespace source_assets_test
