/*
 * Exports projects built in memory and reads the archives back, to fix where resources go, in
 * which order, and what is refused. with_resources builds a source, export_sd_resources turns it
 * into ZIP bytes, and entries_of unpacks these into name and content pairs for comparison.
 * Refusals are compared by their full message through error_of.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "helpers.h"
#include "project/sd_export.h"
#include "project/zip_reader.h"

namespace {

using project_test::error_of;
using Entries = std::vector<std::pair<std::string, std::string>>;

project::Source with_resources(const project::FileMap& resources) {
  project::Source source;
  source.files["main.lua"] = "print(1)";
  source.resources = resources;
  return source;
}

// A vector of pairs keeps archive order and repeated names, which a map would hide, so comparing
// with it checks the order of entries too.
Entries entries_of(const std::string& archive) {
  project::ZipReader reader(archive, {2048, "too many", "bad name"});
  Entries out;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    out.emplace_back(reader.entry(i).name, reader.read(i, 1 << 20));
  }
  return out;
}

TEST(SdExport, SdAndExternalFlashWithManifestLast) {
  auto source = with_resources({
      {"sd/img/logo.png", "PNG"},
      {"sd/studio_updates/x.bin", "X"},  // only the exact folder name is reserved
      {"little_flash/studio_assets/fonts/a.bin", "AAAA"},
      {"little_flash/studio_assets/b.bin", ""},
  });
  std::string archive = project::export_sd_resources(source);

  std::string a = common::sha256_hex("AAAA");
  std::string b = common::sha256_hex("");
  // The revision hashes path, zero byte and hex digest of each flash file in path order, so b.bin
  // comes before fonts/a.bin. The zero byte is built by count because a plain literal turned into
  // a std::string stops at its first zero.
  std::string revision = common::sha256_hex("b.bin" + std::string(1, '\0') + b + "fonts/a.bin" +
                                            std::string(1, '\0') + a);
  std::string manifest = R"({"files":[{"path":"b.bin","sha256":")" + b +
                         R"(","size":0},{"path":"fonts/a.bin","sha256":")" + a +
                         R"(","size":4}],"format":"studio-sd-update-v1","revision":")" + revision + R"("})";
  // The sd/ prefix falls away, while little_flash/studio_assets/ becomes studio_update/files/.
  // Flash files come ahead of the SD files.
  Entries expected = {
      {"studio_update/files/b.bin", ""},
      {"studio_update/files/fonts/a.bin", "AAAA"},
      {"img/logo.png", "PNG"},
      {"studio_updates/x.bin", "X"},
      {"studio_update/manifest.json", manifest},
  };
  EXPECT_EQ(entries_of(archive), expected);
  // Same project, same bytes.
  EXPECT_EQ(project::export_sd_resources(source), archive);
}

TEST(SdExport, SdOnlyHasNoManifest) {
  auto archive = project::export_sd_resources(with_resources({{"sd/a.txt", "a"}}));
  EXPECT_EQ(entries_of(archive), (Entries{{"a.txt", "a"}}));
}

TEST(SdExport, ExternalFlashPathOf96BytesIsTheLongest) {
  std::string longest(96, 'p');
  // Only the part after studio_assets/ counts towards the limit; Refusals tries the same prefix
  // with 97 characters.
  auto archive = project::export_sd_resources(
      with_resources({{"little_flash/studio_assets/" + longest, "x"}}));
  EXPECT_EQ(entries_of(archive).front().first, "studio_update/files/" + longest);
}

TEST(SdExport, Refusals) {
  struct Case {
    std::string key;
    std::string message;
  };
  // The reserved folder name is matched without regard to case, and also when it is a plain file,
  // but the message quotes the key as spelled.
  const Case cases[] = {
      {"sd/Studio_Update/x.bin", "studio_update 为 SD 卡导入目录，请更换资源路径：sd/Studio_Update/x.bin"},
      {"sd/studio_update", "studio_update 为 SD 卡导入目录，请更换资源路径：sd/studio_update"},
      {"little_flash/studio_assets/.cache/a.bin", "外挂 Flash 资源路径无效：little_flash/studio_assets/.cache/a.bin"},
      {"little_flash/studio_assets/a/.b", "外挂 Flash 资源路径无效：little_flash/studio_assets/a/.b"},
      {"little_flash/studio_assets/" + std::string(97, 'p'),
       "外挂 Flash 资源路径无效：little_flash/studio_assets/" + std::string(97, 'p')},
      {"little_flash/other/a.bin", "开机导入资源须放在 resources/little_flash/studio_assets/：little_flash/other/a.bin"},
      {"little_flash/studio_assets", "开机导入资源须放在 resources/little_flash/studio_assets/：little_flash/studio_assets"},
  };
  for (const auto& c : cases) {
    // A good resource sorting earlier does not rescue the export.
    auto source = with_resources({{"little_flash/studio_assets/0.bin", "ok"}, {c.key, "x"}});
    EXPECT_EQ(error_of([&] { project::export_sd_resources(source); }), c.message);
  }

  project::Source empty = with_resources({});
  EXPECT_EQ(error_of([&] { project::export_sd_resources(empty); }), "当前项目没有 SD 卡或外挂 Flash 资源。");
  project::Source open_targets = with_resources({{"sd/a.txt", "a"}});
  // sd/a.txt alone would export, so the refusal comes from the pending target entry.
  open_targets.targets["img/a.png"] = {"/sd/", "/little_flash/"};
  EXPECT_EQ(error_of([&] { project::export_sd_resources(open_targets); }), "请先明确待指定资源的目标路径。");
}

}  // namespace
