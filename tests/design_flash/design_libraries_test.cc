// Strict library resolution for designer artifacts, through preparation:
// the tool's own library (checked against its manifest) when no
// default-library release is pinned, the release's modules when one is,
// and the set-up checks before the shared resolver runs.
#include <gtest/gtest.h>

#include "default_libraries/cache.h"
#include "default_libraries/zip_fixture.h"
#include "design_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kLcdx = "local mqtt = require('mqtt')\nreturn {}\n";
const std::string kMqtt = "local M = {}\nfunction M.lcd() return require(\"lcdx\") end\nreturn M\n";

class DesignLibraries : public design_test::DesignTest {
 protected:
  // The demo design whose main.lua also requires `module`.
  std::string requiring(const std::string& module, json files = json::object()) {
    files["code/main.lua"] = "require('ui')\nrequire('business')\nlocal m = require('" + module + "')\n";
    return bundle({{"files", files}});
  }

  // A synced default-library release holding `modules` ("json.lua" -> bytes).
  void release(const std::string& version, const std::map<std::string, std::string>& modules) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [name, bytes] : modules) entries.emplace_back("lib/" + name, bytes);
    std::string archive = test_zip::make(entries);
    default_libraries::Release r{version, common::sha256_hex(archive), archive.size()};
    fs::path dir = root_ / "state" / "default-libraries";
    fs::create_directories(dir);
    common::atomic_write(default_libraries::Cache::archive(dir, r), archive);
    common::atomic_write(dir / "current.json", r.record());
  }

  json manifest_with(const std::function<void(json&)>& change) {
    json document = base_manifest();
    document["library"]["files"] = {
        {{"path", "lcdx.lua"}, {"size", kLcdx.size()}, {"sha256", common::sha256_hex(kLcdx)}},
        {{"path", "mqtt.lua"}, {"size", kMqtt.size()}, {"sha256", common::sha256_hex(kMqtt)}}};
    change(document);
    return document;
  }
};

TEST_F(DesignLibraries, TheToolLibraryFollowsRequiresThroughACycle) {
  tool_library({{"lcdx.lua", kLcdx}, {"mqtt.lua", kMqtt}});
  service();
  json record = prepare(requiring("lcdx"));
  EXPECT_EQ(record["dependencies"], json({"lcdx", "mqtt"}));
  EXPECT_EQ(record["fileCount"], 8);
  design_flash::Artifact stored = design_flash::get(*service_, record["artifactId"]);
  EXPECT_EQ(common::read_file(stored.dir / "staging" / "mqtt.lua"), kMqtt);
}

TEST_F(DesignLibraries, StrictFailures) {
  tool_library({{"lcdx.lua", kLcdx}, {"mqtt.lua", kMqtt}, {"lcd.lua", "return {}\n"}});
  service();
  // lib/ seen through a link that leads outside the resource directory.
  fs::create_directories(root_ / "outside");
  fs::copy(resources() / "lib", root_ / "outside" / "lib");
  fs::create_directory_symlink(root_ / "outside" / "lib", resources() / "linked");
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string bundle_module;
    json included;
    std::string error;
  } cases[] = {
      {"a wrong size", [](json& m) { m["library"]["files"][1]["size"] = 1; }, "lcdx", nullptr,
       "平台默认库校验失败：mqtt.lua"},
      {"a wrong digest", [](json& m) { m["library"]["files"][1]["sha256"] = std::string(64, '0'); }, "lcdx",
       nullptr, "平台默认库校验失败：mqtt.lua"},
      {"a size as text", [](json& m) { m["library"]["files"][1]["size"] = std::to_string(kMqtt.size()); },
       "lcdx", nullptr, "平台默认库校验失败：mqtt.lua"},
      {"a path leading outside", [](json& m) { m["library"]["path"] = "linked"; }, "lcdx", nullptr,
       "扩展库路径无效。"},
      {"a path that is no text", [](json& m) { m["library"]["path"] = 5; }, "lcdx", nullptr, "扩展库路径无效。"},
      {"no library list", [](json& m) { m["library"]["files"] = nullptr; }, "sys", nullptr, "缺少扩展库清单。"},
      {"no built-in list", [](json& m) { m["firmware"].erase("builtinModules"); }, "sys", nullptr,
       "缺少固件内置库清单。"},
      {"a module found nowhere", [](json&) {}, "nothere", nullptr, "缺少固件或 Lua 依赖：nothere"},
      {"a sub-module", [](json&) {}, "a.b", nullptr, "扩展库名称无效：a.b"},
      {"101 modules", [](json&) {}, "sys", json(std::vector<std::string>(101, "sys")), "扩展库过多。"},
      {"a list that is text", [](json&) {}, "sys", "x", "扩展库列表无效。"},
      {"a number among them", [](json&) {}, "sys", json({"sys", 1}), "扩展库名称无效："},
  };
  for (const auto& c : cases) {
    manifest(manifest_with(c.change));
    EXPECT_EQ(prepare_error(requiring(c.bundle_module), c.included), c.error) << c.what;
    EXPECT_TRUE(artifact_entries().empty()) << c.what;
  }
  manifest(manifest_with([](json&) {}));
  EXPECT_EQ(prepare(requiring("sys"), std::vector<std::string>(100, "sys"))["dependencies"], json::array());
}

TEST_F(DesignLibraries, ALibraryFileMayNotClashWithAProjectFile) {
  tool_library({{"lcd.lua", "return {}\n"}});
  json document = base_manifest();
  document["firmware"]["builtinModules"] = {"sys"};
  document["library"]["files"] = {{{"path", "lcd.lua"}, {"size", 10}, {"sha256", common::sha256_hex("return {}\n")}}};
  manifest(document);
  service();
  EXPECT_EQ(prepare_error(requiring("lcd", {{"code/Lcd.lua", "return 1"}})), "扩展库与工程同名文件冲突：lcd.lua");
  // A module that is a bundle file or built in is never looked up.
  EXPECT_EQ(prepare(requiring("sys", {{"code/Lcd.lua", "return 1"}}))["dependencies"], json::array());
}

TEST_F(DesignLibraries, AReleaseReplacesTheToolLibraryEntirely) {
  tool_library({{"lcdx.lua", kLcdx}, {"mqtt.lua", kMqtt}});
  service();
  std::string demo = requiring("lcdx");
  std::string tool_id = prepare(demo)["artifactId"];

  // The release lacks mqtt, which only the tool has: the tool is not asked.
  release("v2026.1.1.1", {{"lcdx.lua", kLcdx}});
  std::string other = requiring("lcdx", {{"code/extra.lua", "return 2"}});
  EXPECT_EQ(prepare_error(other), "缺少固件或 Lua 依赖：mqtt");

  // With both in the release: its record, and another id than the tool's.
  release("v2026.1.1.2", {{"lcdx.lua", kLcdx}, {"mqtt.lua", kMqtt}});
  std::string third = requiring("lcdx", {{"code/third.lua", "return 3"}});
  json record = prepare(third);
  EXPECT_EQ(record["library"]["name"], "Quelor 默认扩展库");
  EXPECT_EQ(record["library"]["id"], "v2026.1.1.2");
  EXPECT_EQ(record["library"]["version"], "v2026.1.1.2");
  EXPECT_EQ(record["dependencies"], json({"lcdx", "mqtt"}));
  // The demo, unpinned before, now takes the release: a new id.
  EXPECT_NE(prepare(demo)["artifactId"], tool_id);
}

}  // namespace
