// The official catalog: the project's feature words, the walk over a
// crafted files.json served by the origin stand-in, the fetch's failures
// and the completed recommendation.
#include "flash/official_catalog.h"

#include "flash/official_rules.h"
#include "common/sha256.h"
#include "official_fixture.h"

namespace {

using flash_test::error_of;
using flash_test::OfficialTest;
using nlohmann::json;

// A feature is a library word followed by a dot or colon, with blanks or tabs allowed in between,
// as in "lcd .clear()" and "lvgl\t:init()". The result is a set, so wlan appears once however
// often it is called, and Wlan.x and my_wlan.x add no entries of their own.
TEST(ProjectFeatures, FindsLibraryCallsInLuaFilesOnly) {
  // Each file covers one rule. LIB/UI.LUA's upper-case ending still counts as Lua, and its invalid
  // UTF-8 byte must not stop the scan. The camera call in readme.txt and the gnss call in
  // data.lua.bak stay out because .lua has to be the last extension.
  project::FileMap files = {
      {"main.lua", "wlan.connect()\nmobile:call()\nlcd .clear()\nWlan.x = 1\nmy_wlan.x()\n"},
      {"lib/UI.LUA", "lvgl\t:init() -- \xff bad byte\n"},
      {"readme.txt", "camera.shot()"},
      {"data.lua.bak", "gnss.fix()"},
  };
  EXPECT_EQ(flash::project_features(files), (std::set<std::string>{"lcd", "lvgl", "mobile", "wlan"}));
}

// The 4G and WiFi markers in the image name are compared without regard to case. Each feature
// rules out the other kind of image, so a project with both features is still refused a 4G image
// on account of wlan.
TEST(EligibleFor, WlanProjectsSkip4gImagesAndMobileProjectsWifiImages) {
  std::set<std::string> wlan = {"wlan"}, mobile = {"mobile"}, both = {"mobile", "wlan"}, none;
  EXPECT_FALSE(flash::eligible_for("x_4G_y.soc", wlan));
  EXPECT_TRUE(flash::eligible_for("x_WiFi_y.soc", wlan));
  EXPECT_FALSE(flash::eligible_for("x_WiFi_y.soc", mobile));
  EXPECT_FALSE(flash::eligible_for("x_4g_y.soc", both));
  // With no features nothing is ruled out, even for a name that carries both markers.
  EXPECT_TRUE(flash::eligible_for("x_4g_wifi_.soc", none));
}

class OfficialCatalogTest : public OfficialTest {
 protected:
  static json file(const std::string& version, const std::string& number, json more = json::object()) {
    json f = {{"name", "Quelor-SoC_" + version + "_Vyx5303_" + number + ".soc"}, {"size", 64}};
    f.update(more);
    return f;
  }
  // Nests the files as the catalog walk expects them: a resource holds children, a child holds
  // versions and a version holds files. The extra brace levels make children and versions arrays
  // of one object each.
  static json resource(const std::string& name, const std::string& child, json files) {
    return {{"name", name}, {"children", {{{"name", child}, {"versions", {{{"files", std::move(files)}}}}}}}};
  }

  flash::Recommendation recommend(const firmware_catalog::Module& module, std::optional<std::string> required = {},
                                  bool latest = false, bool any_number = false) {
    flash::OfficialServer server{client_, base(), std::chrono::milliseconds(10000)};
    return flash::recommend_version(server, workspace_, id_, module, required, latest, any_number);
  }

  fetch::CurlClient client_;
  // Empty until a test assigns the id returned by project().
  std::string id_;
};

// Nearly every entry has a version of its own, so the list of versions at the end shows exactly
// which entries survived and a wrong one can be traced back to its rule.
TEST_F(OfficialCatalogTest, TheWalkListsOnlyEntriesThatKeepEveryRule) {
  const std::string a(64, 'a'), b(64, 'b');
  auto bad_path = [](const std::string& version, const std::string& path) {
    return file(version, "103", {{"override", {{"path", path}}}});
  };
  // V1034 to V1036 have digests of 63 characters, 65 characters and one non-hex character. V1040
  // to V1046 have paths with an empty, "." or ".." segment, a backslash, a leading or trailing
  // slash, or a last segment that differs from the name. V1051 repeats the digest of V1050 and is
  // dropped, as the first one listed wins. V1061 differs from V1060 only by a capital B in its
  // digest, and both are kept.
  json files = {
      file("V1033", "103", {{"path", "Vyx5303/V1033 final/Quelor-SoC_V1033_Vyx5303_103.soc"}, {"variant", "std"}}),
      file("V1033", "101"),
      file("V1034", "103", {{"override", {{"sha256", std::string(63, 'c')}}}}),
      file("V1035", "103", {{"override", {{"sha256", std::string(65, 'c')}}}}),
      file("V1036", "103", {{"override", {{"sha256", std::string(63, 'c') + "g"}}}}),
      bad_path("V1040", "a//Quelor-SoC_V1040_Vyx5303_103.soc"),
      bad_path("V1041", "a/./Quelor-SoC_V1041_Vyx5303_103.soc"),
      bad_path("V1042", "a/../Quelor-SoC_V1042_Vyx5303_103.soc"),
      bad_path("V1043", "a\\Quelor-SoC_V1043_Vyx5303_103.soc"),
      bad_path("V1044", "/Quelor-SoC_V1044_Vyx5303_103.soc"),
      bad_path("V1045", "Quelor-SoC_V1045_Vyx5303_103.soc/"),
      bad_path("V1046", "a/Quelor-SoC_V1033_Vyx5303_103.soc"),
      file("V1050", "103", {{"override", {{"sha256", a}}}}),
      file("V1051", "103", {{"override", {{"sha256", a}}}}),
      file("V1060", "103", {{"override", {{"sha256", b}}}}),
      file("V1061", "103", {{"override", {{"sha256", std::string("B").append(b, 1)}, {"size", "big"}}}}),
      {{"raw", {nullptr, "Quelor-SoC_V1070_Vyx5303_103.soc"}}},
      {{"raw", "Quelor-SoC_V1071_Vyx5303_103.soc"}},
  };
  // The child is matched without regard to case, so QUELOR_vyx5303 counts, while other_Vyx5303 and
  // the Vyx5302 resource must add nothing to a Vyx5303 listing.
  json firmware = {{"resources",
                    {resource("Vyx5303", "QUELOR_vyx5303", files),
                     resource("Vyx5303", "other_Vyx5303", {file("V1090", "103")}),
                     resource("Vyx5302", "quelor_Vyx5302", {file("V1091", "103")}),
                     resource("Vyx6101", "quelor_Vyx6101",
                              {{{"name", "Vyx6101_Factory_1.0.2_Quelor-SoC_V1021_Vyx6000W_114.soc"}},
                               {{"name", "Quelor-SoC_V1020_Vyx6000W_114.soc"}}})}}};
  origin(firmware);
  official_service();
  id_ = project("print(1)\n", "vyx6207");

  auto got = recommend({"Vyx5303", "103"});
  std::vector<std::string> versions;
  for (const auto& c : got.value["candidates"]) versions.push_back(c["version"]);
  // Candidates come newest version first, the reverse of their order in the catalog. V1033 with
  // number 101 is missing because only number 103 was asked for.
  EXPECT_EQ(versions, (std::vector<std::string>{"V1061", "V1060", "V1050", "V1033"}));
  EXPECT_EQ(got.value["model"], "Vyx5303");
  EXPECT_EQ(got.value["firmwareNumber"], "103");
  EXPECT_EQ(got.value["requiredVersion"], nullptr);
  EXPECT_EQ(got.value["features"], json::array());
  EXPECT_EQ(got.latest_pool, json::array());
  // The first file of the catalog is the last candidate, since it has the lowest version.
  const auto& first = got.value["candidates"][3];
  EXPECT_EQ(first["variant"], "std");
  EXPECT_EQ(first["size"], 64);
  // Each path segment is escaped on its own: the slashes stay, while the space and even "-", "_"
  // and "." become percent codes.
  EXPECT_EQ(first["url"], base() + "Vyx5303/V1033%20final/Quelor%2DSoC%5FV1033%5FVyx5303%5F103%2Esoc");
  // The size is handed on as listed, even when it is not a number. It is checked only when a
  // candidate is downloaded.
  EXPECT_EQ(got.value["candidates"][0]["size"], "big");
  EXPECT_EQ(got.value["candidates"][0]["variant"], nullptr);
  // The url leads to the image.
  auto image = client_.get({.url = first["url"], .max_body = 100});
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(common::sha256_hex(image.body), first["sha256"]);

  // Vyx6000W images lie under Vyx6101, with or without the factory prefix.
  auto vyx6000w = recommend({"Vyx6000W", "114"});
  ASSERT_EQ(vyx6000w.value["candidates"].size(), 2u);
  // The version is taken from the Quelor-SoC part of the name, so the factory prefix's 1.0.2 plays
  // no role.
  EXPECT_EQ(vyx6000w.value["candidates"][0]["version"], "V1021");

  // A required version lists every number of that version; any-number
  // every number of every version.
  EXPECT_EQ(recommend({"Vyx5303", "103"}, "v1033").value["candidates"].size(), 2u);
  // The four versions of number 103 and the V1033 image of number 101 make five.
  EXPECT_EQ(recommend({"Vyx5303", "103"}, std::nullopt, false, true).value["candidates"].size(), 5u);
  // The latest pool holds each number-103 digest once.
  EXPECT_EQ(recommend({"Vyx5303", "103"}, "V1033", true).latest_pool.size(), 4u);
}

TEST_F(OfficialCatalogTest, FailedFetchesKeepTheirCauses) {
  origin();
  official_service();
  id_ = project("vyxui.show()\n", "vyx6207");
  const std::string refused = "官方固件目录请求失败，可重试或手动选择匹配的 SOC 固件。: 服务器返回 HTTP ";
  // The cases compare only the start of the message, because the rest depends on the address or on
  // the parser. An oversized catalog surfaces as a JSON parse error, just like a malformed one,
  // and not as a refused request.
  struct Case {
    std::string files, starts;
  } cases[] = {
      {"500", refused + "500：" + base() + "files.json"},
      {"404", refused + "404"},
      {"302", refused + "302"},
      {"oversize", "[json.exception.parse_error"},
      {"badjson", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    origin_->control("/__control?files=" + c.files);
    auto error = error_of([&] { recommend({"Vyx5303", "103"}); });
    EXPECT_TRUE(error.starts_with(c.starts)) << c.files << ": " << error;
  }
  origin_->control("/__control?files=ok");
  EXPECT_EQ(recommend({"Vyx5303", "103"}).value["features"], json({"vyxui"}));

  auto gone = base();
  origin_.reset();
  flash::OfficialServer server{client_, gone, std::chrono::milliseconds(10000)};
  auto error = error_of([&] { flash::recommend_version(server, workspace_, id_, {"Vyx5303", "103"}, {}, false, false); });
  EXPECT_TRUE(error.starts_with("暂时无法读取官方固件目录。: ")) << error;
  // The server is still gone here, yet the missing project is what gets reported: the project is
  // looked up before the catalog is fetched.
  EXPECT_TRUE(error_of([&] {
                flash::recommend_version(server, workspace_, "0123456789abcdef0123456789abcdef", {"Vyx5303", "103"},
                                         {}, false, false);
              }).starts_with("找不到此源码项目。"));
}

TEST_F(OfficialCatalogTest, SourceReleaseSaysWhenTheDeviceIsNewerThanTheCatalog) {
  auto v = [](const std::string& version) {
    return json{{"name", "Quelor-SoC_" + version + "_Vyx5303_103.soc"}, {"size", 64}};
  };
  // V1002 is the latest image of number 103; V1003 is listed under another number.
  origin(
      {{"resources",
        {resource("Vyx5303", "quelor_Vyx5303",
                  {v("V1000"), v("V1002"), {{"name", "Quelor-SoC_V1003_Vyx5303_101.soc"}, {"size", 64}}})}}});
  auto* newer = &official_service();
  id_ = project("print(1)\n", "vyx6207");
  // The device runs V1003 with number 103. The catalog's V1003 has number 101 and does not count,
  // so V1002 is the latest and a full flash would be a downgrade. The answer therefore keeps
  // script mode and selects nothing.
  auto r = newer->source_release(workspace_, id_, {"Vyx5303", "103"}, "V1003", "103", true, false, false);
  EXPECT_EQ(r["latestFirmware"]["version"], "V1002");
  EXPECT_EQ(r["recommendedMode"], "script");
  EXPECT_EQ(r["deviceNewerThanCatalog"], true);
  EXPECT_EQ(r["deviceFirmwareNumber"], "103");
  EXPECT_EQ(r["selected"], nullptr);
  EXPECT_EQ(r["selectionMessage"],
            "设备当前为 V1003 103，高于官方目录最新版 V1002。为避免降级，保持仅下载脚本。请手动选择与设备底层版本完全一致的 .soc。");

  // From V1000 the catalog's V1002 is an upgrade, so full mode is recommended. The selected image
  // is still the one that matches the device, not the latest.
  auto older = newer->source_release(workspace_, id_, {"Vyx5303", "103"}, "V1000", "103", true, false, false);
  EXPECT_EQ(older["recommendedMode"], "full");
  EXPECT_EQ(older["selected"]["version"], "V1000");
  // These use contains() because operator[] on a non-const json object would insert the missing
  // key as null.
  EXPECT_FALSE(older.contains("deviceNewerThanCatalog"));
  EXPECT_FALSE(older.contains("selectionMessage"));

  // Without a device version or number, and with the first flag off, there is nothing to compare.
  // The newest image is selected and the keys about the latest firmware and the mode are left out.
  auto plain = newer->source_release(workspace_, id_, {"Vyx5303", "103"}, std::nullopt, std::nullopt, false, false,
                                     false);
  EXPECT_FALSE(plain.contains("latestFirmware"));
  EXPECT_FALSE(plain.contains("recommendedMode"));
  EXPECT_EQ(plain["selected"]["version"], "V1002");
  EXPECT_EQ(plain["deviceFirmwareNumber"], nullptr);
}

}  // namespace
