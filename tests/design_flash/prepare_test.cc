// Preparing designer artifacts from bundles made by the bundle maker, with
// the stand-in tool building the script image: the bundle's checks in
// their order, the artifact and its id, the cache, and the repair of a
// damaged stored artifact.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "design_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs bundles through preparation and checks the public record, the files stored under the
// artifact's id and the build calls the tool received, or else the error and that nothing was left
// behind. The tests vary one input at a time: the bundle, the firmware manifest, the tool's
// answers, the tool file or the stored directory. The number of builds tells a reused artifact
// from a rebuilt one, and the id tells whether an input counts as part of the image.
const std::string kPngHex = "89504e470d0a1a0a00";

// artifact_entries() lists leftovers as well as artifacts and is empty when the directory does not
// exist, so one check covers a preparation that stopped early and one that cleaned up after
// itself.
class Prepare : public design_test::DesignTest {
 protected:
  // After a failure nothing may be left in flash-artifacts.
  void expect_nothing_stored() { EXPECT_TRUE(artifact_entries().empty()) << artifact_entries().size(); }
};

TEST_F(Prepare, TheDemoBundleBecomesAStoredArtifact) {
  service();
  json record = prepare(bundle());
  const std::string id = record["artifactId"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(record["projectName"], "Demo design");
  EXPECT_EQ(record["framework"], "vyxui");
  EXPECT_EQ(record["ready"], true);
  EXPECT_EQ(record["fileCount"], 6);
  EXPECT_EQ(record["dependencies"], json::array());
  EXPECT_EQ(record["capacityBytes"], 1048576);
  EXPECT_EQ(record["library"], json({{"id", "lib-1"}, {"name", "Tool library"}, {"sha256", "ab"}}));
  EXPECT_EQ(record["firmware"]["id"], "vyx6207-vyx5303-v1033-103");
  EXPECT_FALSE(record.contains("scriptHash"));
  EXPECT_FALSE(record.contains("fileHashes"));
  // The id is the only entry, so no working directory outlives a successful preparation.
  EXPECT_EQ(artifact_entries(), std::vector<std::string>{id});

  // The stored record is complete; the script came from staging/.
  design_flash::Artifact stored = design_flash::get(*service_, id);
  // prepare() returns the record without scriptHash and fileHashes, while the stored one has them,
  // so the two are compared in their public form.
  EXPECT_EQ(design_flash::public_form(stored.record), record);
  EXPECT_EQ(stored.record["fileHashes"].size(), 6u);
  std::string script = common::read_file(stored.dir / "script.bin");
  EXPECT_EQ(record["scriptBytes"], script.size());
  EXPECT_TRUE(script.starts_with("QSCR"));
  // The first three bytes of a JPEG are not valid text; finding them unchanged shows that binary
  // content survives Base64, ZIP and staging.
  EXPECT_EQ(common::read_file(stored.dir / "staging" / "a12_t3.jpg").substr(0, 3), "\xFF\xD8\xFF");
  // The build's arguments.
  std::vector<std::string> build;
  for (const auto& args : calls()) {
    if (args.size() > 3 && args[2] == "build") build = args;
  }
  // Stops the test here, since begin() + 8 on an empty vector would be undefined.
  ASSERT_FALSE(build.empty());
  // Only the flags after the first eight arguments are compared. The size limit is the capacity in
  // KB: 1048576 / 1024 = 1024.
  EXPECT_EQ(std::vector<std::string>(build.begin() + 8, build.end()),
            (std::vector<std::string>{"--bitw", "32", "--max-size-kb", "1024"}));
}

TEST_F(Prepare, BundlesAreCheckedInOrder) {
  service();
  // A complete board entry for the other framework, so that the last case fails on the missing
  // main.xml and not on the board.
  const json rexui = {{"board", {{"id", "vyx6207"}, {"framework", "rexui"}}}};
  // The cases go from the ZIP container through design.json and the manifest to the content of
  // single files. Declared sizes lie one byte over the limit: 64 MiB is 67108864, so 67108865 is
  // refused, and 32 MiB is 33554432, so 33554433 is.
  struct Case {
    const char* what;
    json spec;
    std::string refuse;
    std::string error;
  } cases[] = {
      {"4,097 entries", {}, "entries", "工程包解压后超过大小或文件数限制。"},
      {"4,097 entries, the end record claims 1", {}, "lying-count", "工程包解压后超过大小或文件数限制。"},
      {"a NUL in a stored name", {}, "nul-name", "烧录清单路径无效。"},
      {"a data descriptor", {}, "descriptor", "工程包解压后超过大小或文件数限制。"},
      {"declared over 64 MiB", {{"declare", {{"code/ui.lua", 67108865}}}}, "", "工程包解压后超过大小或文件数限制。"},
      {"an encrypted entry", {}, "encrypted", "工程包包含重名文件、链接或加密文件。"},
      {"a link entry", {}, "symlink", "工程包包含重名文件、链接或加密文件。"},
      {"a duplicate name", {}, "duplicate", "工程包包含重名文件、链接或加密文件。"},
      {"design.json over 32 MiB", {{"declare", {{"design.json", 33554433}}}}, "", "工程文件过大。"},
      {"an entry shorter than declared", {{"declare", {{"code/ui.lua", 500}}}}, "", "工程 ZIP 内容损坏。"},
      {"board id 5", {{"design", {{"board", {{"id", 5}, {"framework", "vyxui"}}}}}}, "", "项目型号无效。"},
      {"another screen", {{"design", {{"screen", {{"w", 800}, {"h", 480}}}}}}, "",
       "当前型号、框架或屏幕尺寸未配置在线烧录。"},
      {"another framework", {{"design", {{"board", {{"id", "vyx6207"}, {"framework", "other"}}}}}}, "",
       "当前型号、框架或屏幕尺寸未配置在线烧录。"},
      {"an unknown board", {{"design", {{"board", {{"id", "vyx9999"}, {"framework", "vyxui"}}}}}}, "",
       "当前型号、框架或屏幕尺寸未配置在线烧录。"},
      {"another manifest format", {{"manifest", {{"format", "other"}}}}, "", "工程的烧录文件清单无效。"},
      {"files not an array", {{"manifest", {{"files", "x"}}}}, "", "缺少烧录文件清单。"},
      {"a source that is no text", {{"manifest", {{"files", {{{"source", 1}, {"target", "/luadb/x"}}}}}}}, "",
       "烧录清单地址无效。"},
      {"a source outside code/",
       {{"manifest", {{"files", {{{"source", "main.lua"}, {"target", "/luadb/main.lua"}}}}}}}, "",
       "烧录清单路径无效。"},
      {"an image under code/", {{"files", {{"code/a1.png", {{"hex", kPngHex}}}}}}, "", "烧录清单路径无效。"},
      {"an upper-case image name", {{"files", {{"code/res/A1.PNG", {{"hex", kPngHex}}}}}}, "", "烧录清单路径无效。"},
      {"two names that differ in case", {{"files", {{"code/Main.lua", "x"}}}}, "",
       "烧录清单目标路径无效或文件名重复。"},
      {"another target",
       {{"manifest", {{"files", {{{"source", "code/main.lua"}, {"target", "/sd/main.lua"}}}}}}}, "",
       "烧录清单目标路径无效或文件名重复。"},
      {"a JPEG with another ending", {{"files", {{"code/res/a12_t3.jpg", {{"hex", "ffd8ff0000"}}}}}}, "",
       "烧录文件为空或图片格式不正确：a12_t3.jpg"},
      {"a PNG without its signature", {{"files", {{"code/res/a1.png", {{"hex", "0000000000000000"}}}}}}, "",
       "烧录文件为空或图片格式不正确：a1.png"},
      {"an empty Lua file", {{"files", {{"code/ui.lua", ""}}}}, "", "烧录文件为空或图片格式不正确：ui.lua"},
      {"an unlisted file under code/", {}, "unlisted", "烧录清单与 code 目录不一致。"},
      {"no business.lua", {{"files", {{"code/business.lua", nullptr}}}}, "", "缺少设备启动文件：business.lua"},
      {"rexui without main.xml", {{"design", rexui}, {"files", {{"code/board_config.lua", "return {}"}}}}, "",
       "缺少 REXUI 启动文件。"},
  };
  for (const auto& c : cases) {
    std::string message = prepare_error(bundle(c.spec, c.refuse));
    EXPECT_EQ(message, c.error) << c.what;
    expect_nothing_stored();
  }
  // No case reached the tool's build, so the bundle is checked completely before any image is
  // made.
  EXPECT_EQ(builds(), 0u);
}

TEST_F(Prepare, AcceptedShapes) {
  service();
  // A directory entry under code/, and a rexui design with its files.
  EXPECT_EQ(prepare(bundle({{"directories", {"code/res/"}}}))["fileCount"], 6);
  json rexui = prepare(bundle({{"design", {{"board", {{"id", "vyx6207"}, {"framework", "rexui"}}}}},
                               {"files", {{"code/main.xml", "<ui/>"}, {"code/board_config.lua", "return {}"}}}}));
  EXPECT_EQ(rexui["framework"], "rexui");
  // The demo has 6 files, and main.xml and board_config.lua make 8.
  EXPECT_EQ(rexui["fileCount"], 8);
  // A long name is cut to 180 characters; no name gives the default.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "名";
  // The character takes three bytes in UTF-8, so 200 of them are 600 bytes and the expected name
  // is 180 * 3 = 540. A cut at 180 bytes would leave only 60 characters.
  EXPECT_EQ(prepare(bundle({{"design", {{"name", long_name}}}}))["projectName"], long_name.substr(0, 180 * 3));
  EXPECT_EQ(prepare(bundle({{"design", {{"name", nullptr}}}}))["projectName"], "未命名工程");
}

TEST_F(Prepare, TheImageMustFitThePartition) {
  service();
  std::string demo = bundle();
  // An image of 0 bytes is refused with the same message as one that is too large.
  tool({{"build filesystem", {{"imageBytes", 0}}}});
  EXPECT_EQ(prepare_error(demo), "设备工程超出固件脚本分区容量。");
  expect_nothing_stored();
  tool({{"build filesystem", {{"error", "disk full"}}}});
  // The message names the step, then the tool's exit status, then the tool's own error, so the
  // cause is still visible to the user.
  EXPECT_EQ(prepare_error(demo), "工程打包失败（build filesystem）: 设备工具执行失败（exit status: 1） · disk full");
  expect_nothing_stored();
  // The image is exactly as large as the partition, 1048576 bytes, so the limit itself is allowed.
  // The same bundle failed twice before, which shows that failures are not cached.
  tool({{"build filesystem", {{"imageBytes", 1048576}}}});
  EXPECT_EQ(prepare(demo)["scriptBytes"], 1048576);
}

TEST_F(Prepare, TheFirmwareDecidesTheBuildFlagsAndLimits) {
  service();
  // The capacity has to be a positive JSON integer: 1024.0 is refused although its value is whole.
  // An empty frameworks list matches no design.
  struct Case {
    json firmware_change;
    std::string error;
  } cases[] = {
      {{{"capacityBytes", 1024.0}}, "固件脚本分区容量无效。"},
      {{{"capacityBytes", -1}}, "固件脚本分区容量无效。"},
      {{{"luaBitWidth", nullptr}}, "Lua 位宽无效。"},
      {{{"frameworks", json::array()}}, "设备助手固件与型号的烧录配置不匹配。"},
      {{{"platform", "other"}}, "设备助手固件与型号的烧录配置不匹配。"},
  };
  std::string demo = bundle();
  for (const auto& c : cases) {
    json document = base_manifest();
    // Each case changes a fresh base manifest, and the same bundle serves for all, so the firmware
    // entry is the only difference.
    document["firmware"].update(c.firmware_change);
    manifest(document);
    EXPECT_EQ(prepare_error(demo), c.error) << c.firmware_change.dump();
    expect_nothing_stored();
  }

  // Compiling: "--luac", and "--luac-debug 0" only when the tool offers it.
  json document = base_manifest();
  document["firmware"]["compileLua"] = true;
  // 2048 * 1024 + 5 is not a whole number of KB. The tool is given 2048, rounded down, so that the
  // image cannot exceed the partition.
  document["firmware"]["capacityBytes"] = 2048 * 1024 + 5;
  manifest(document);
  auto last_build = [&] {
    std::vector<std::string> out;
    for (const auto& args : calls()) {
      // Asking the tool for its options is also a "build" call, ending in --help. It is skipped,
      // and the last real build is kept.
      if (args.size() > 3 && args[2] == "build" && args.back() != "--help") out = args;
    }
    return std::vector<std::string>(out.begin() + 8, out.end());
  };
  prepare(demo);
  EXPECT_EQ(last_build(), (std::vector<std::string>{"--bitw", "32", "--max-size-kb", "2048", "--luac",
                                                    "--luac-debug", "0"}));
  // The help text offers only --luac-debugger, which begins with --luac-debug. A plain substring
  // search would take it for the option and pass a flag the tool does not list.
  tool({{"build filesystem --help", {{"output", {"usage: build filesystem --luac-debugger N"}}}}});
  // Another design name makes another bundle; one prepared before could be answered from the store
  // without a build.
  prepare(bundle({{"design", {{"name", "other"}}}}));
  EXPECT_EQ(last_build(), (std::vector<std::string>{"--bitw", "32", "--max-size-kb", "2048", "--luac"}));
}

TEST_F(Prepare, TheSameBundleIsBuiltOnce) {
  service();
  std::string demo = bundle();
  json first = prepare(demo);
  json second = prepare(demo);
  EXPECT_EQ(first, second);
  // The second call is answered from the stored artifact, so the tool built only once.
  EXPECT_EQ(builds(), 1u);

  // Two at once of another design: one record.
  std::string other = bundle({{"design", {{"name", "twice"}}}});
  auto a = std::async(std::launch::async, [&] { return prepare(other); });
  auto b = std::async(std::launch::async, [&] { return prepare(other); });
  // Both threads may find nothing stored and set to work, yet they have to end with the same
  // record.
  EXPECT_EQ(a.get(), b.get());
  // One entry for the first design and one for the second; the concurrent run leaves no working
  // directory behind.
  EXPECT_EQ(artifact_entries().size(), 2u);
}

TEST_F(Prepare, WhatGoesIntoTheImageChangesTheId) {
  tool_library({{"json.lua", "return {}\n"}});
  service();
  std::string demo = bundle();
  std::set<std::string> ids = {prepare(demo)["artifactId"]};
  // Another library.
  json with_json = prepare(demo, {"json"});
  // The module is asked for through includedModules; the demo's own code requires no library, as
  // its empty dependency list shows in the first test.
  EXPECT_EQ(with_json["dependencies"], json({"json"}));
  ids.insert(with_json["artifactId"].get<std::string>());
  // Another installed firmware image.
  common::atomic_write(resources() / kImage, "another image");
  json document = base_manifest();
  // The digest has to match the new image, or preparation would stop at the firmware check before
  // an id is made.
  document["firmware"]["sha256"] = common::sha256_hex("another image");
  // base_manifest() does not carry the entry written by tool_library(), so it is listed again with
  // its 10 bytes. The library stays as it was, and the image is what changes.
  document["library"]["files"] = {{{"path", "json.lua"}, {"size", 10}, {"sha256", common::sha256_hex("return {}\n")}}};
  manifest(document);
  ids.insert(prepare(demo)["artifactId"].get<std::string>());
  // A set drops duplicates, so three entries mean that all three ids differ.
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(Prepare, AnotherToolFileChangesTheId) {
  fs::path tool_copy = root_ / "tool" / "quelor-cli";
  fs::create_directories(tool_copy.parent_path());
  // The test works on a copy because it changes the tool file later.
  fs::copy_file(flash_test::source_dir() / "tools" / "lab" / "quelor-cli", tool_copy);
  flash::Options options;
  options.cli = tool_copy;
  service(options);
  std::string demo = bundle();
  std::string first = prepare(demo)["artifactId"];
  // The added line is only a comment, so the tool behaves as before and the id must depend on the
  // file's bytes. Mode 0755 keeps the copy executable for the next build.
  common::atomic_write(tool_copy, common::read_file(tool_copy) + "\n# another build\n", 0755);
  EXPECT_NE(prepare(demo)["artifactId"], first);
}

TEST_F(Prepare, ADamagedStoredArtifactIsReplaced) {
  service();
  std::string demo = bundle();
  json record = prepare(demo);
  const fs::path dir = artifacts() / record["artifactId"].get<std::string>();
  // The damages run one after another on the same directory, each on the artifact repaired in the
  // round before.
  std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"a byte appended to script.bin",
       [&] { common::atomic_write(dir / "script.bin", common::read_file(dir / "script.bin") + "x"); }},
      {"staging/ emptied",
       [&] {
         fs::remove_all(dir / "staging");
         fs::create_directory(dir / "staging");
       }},
      {"an empty directory", [&] {
         fs::remove_all(dir);
         fs::create_directory(dir);
       }},
      {"a link", [&] {
         fs::remove_all(dir);
         // The link leads to root_, which holds the service's state, so a repair that deleted
         // through the link would destroy far more than the artifact.
         fs::create_directory_symlink(root_, dir);
       }},
  };
  std::size_t built = builds();
  for (const auto& [what, damage] : damages) {
    damage();
    EXPECT_EQ(prepare(demo), record) << what;
    // The counter goes up by one per round: each damage costs exactly one rebuild, neither none
    // nor two.
    EXPECT_EQ(builds(), ++built) << what;
    // The damaged directory must be replaced, not kept beside the new one under another name.
    EXPECT_EQ(artifact_entries(), std::vector<std::string>{record["artifactId"]}) << what;
    EXPECT_FALSE(fs::is_symlink(dir)) << what;
    EXPECT_NO_THROW(design_flash::get(*service_, record["artifactId"])) << what;
  }
  EXPECT_TRUE(fs::exists(root_ / "state")) << "the link's target is left alone";

  // Two preparations at once over a damaged artifact: one record, no leftovers.
  common::atomic_write(dir / "script.bin", "damaged");
  auto a = std::async(std::launch::async, [&] { return prepare(demo); });
  auto b = std::async(std::launch::async, [&] { return prepare(demo); });
  // Whichever thread stores its result first, both must return the original record, and neither
  // may fail because the other replaced the directory.
  EXPECT_EQ(a.get(), record);
  EXPECT_EQ(b.get(), record);
  EXPECT_EQ(artifact_entries(), std::vector<std::string>{record["artifactId"]});
}

}  // namespace
