// Flash start choosing or checking firmware against a real device of the
// lab: an image given in "script" mode is held against the version the
// device reports; one given in "full" mode is flashed unread; a start that
// names no image takes the official one from the firmware server.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "flash/messages.h"
#include "official_fixture.h"

namespace {

using flash_test::error_of;
using flash_test::probe;
using nlohmann::json;
namespace fs = std::filesystem;

class StartOfficial : public flash_test::OfficialLabTest {
 protected:
  // A start of `id` on the lab device; every call its own request id.
  json start_request(const std::string& id, json extra) {
    json r = request(id, {{"requestId", fmt::format("67e55044-10b1-426f-9247-{:012x}", ++request_number_)},
                          {"confirmedFirmware", true}});
    r.update(extra);
    return r;
  }

  json run(const json& body) {
    json record = service_->start(workspace_, body);
    service_->shutdown();
    return service_->job({{"jobId", record["jobId"]}});
  }

  // The flash calls of the tool: {"flash run"|"flash script", --soc}.
  std::vector<std::pair<std::string, std::string>> flashes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& args : calls()) {
      if (args.size() > 5 && args[2] == "flash") out.emplace_back("flash " + args[3], args[5]);
    }
    return out;
  }

  // Nothing recorded, the device free, no job directory.
  void expect_nothing_left() {
    EXPECT_EQ(service_->state.lock()->jobs.size(), 0u);
    EXPECT_TRUE(service_->lock_device().is_open());
    for (const auto& entry : fs::directory_iterator(root_ / "state")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("source-flash-")) << entry.path();
    }
  }

  // The facts `soc info` gives for the image the request carries.
  static json image_rule(const json& rom) {
    json info = {{"chip", {{"type", "ec718"}}}};
    if (!rom.is_null()) info["rom"] = rom;
    return {{"images", {{{"name", "firmware.soc"}, {"info", info}}}}};
  }

  int request_number_ = 0;
};

TEST_F(StartOfficial, AnImageInScriptModeMustMatchTheDevicesVersion) {
  struct Case {
    const char* what;
    json rom;
    json probe;  // the device's answer; null: the default board's
    std::string error;
  } cases[] = {
      {"the same version", {{"version-bsp", "V1033"}}, nullptr, ""},
      {"only the letter case differs", {{"version-bsp", "v1033"}}, nullptr, ""},
      {"another version",
       {{"version-bsp", "V1035"}},
       nullptr,
       "所选 SOC 底层版本为 V1035，设备当前为 V1033。如要使用所选固件，请切换为「下载底层固件、脚本和资源」。"},
      {"an image without version", nullptr, nullptr, std::string(flash::messages::kImageWithoutVersion)},
      {"a device that does not tell its version",
       {{"version-bsp", "V1033"}},
       {probe(6000000, "binary", {"+HW: {hardware}"})},
       "已识别 Vyx5303，但未读到当前固件版本，无法核对脚本分区布局。"},
  };
  device(json::object());
  official_service();
  auto id = project("print(1)\n", "vyx6207");
  for (const auto& c : cases) {
    json board = c.probe.is_null() ? json::object() : json{{"probe", c.probe}};
    device(board, json::object(), image_rule(c.rom));
    clear_calls();
    json body = start_request(id, {{"soc", "aW1hZ2U="}});
    if (c.error.empty()) {
      json done = run(body);
      EXPECT_EQ(done["state"], "written") << c.what << done.dump();
      ASSERT_EQ(flashes().size(), 1u) << c.what;
      EXPECT_EQ(flashes()[0].first, "flash script");
      EXPECT_EQ(fs::path(flashes()[0].second).filename(), "firmware.soc");
      EXPECT_FALSE(probes().empty()) << c.what;
      official_service();  // a fresh one: the last one was shut down
    } else {
      EXPECT_EQ(error_of([&] { service_->start(workspace_, body); }), c.error) << c.what;
      EXPECT_TRUE(flashes().empty()) << c.what;
      expect_nothing_left();
    }
  }
}

TEST_F(StartOfficial, AnImageInFullModeIsFlashedWithoutReadingTheDevice) {
  device(json::object(), json::object(), image_rule(nullptr));
  official_service();
  auto id = project("print(1)\n", "vyx6207");
  clear_calls();
  json done = run(start_request(id, {{"mode", "full"}, {"soc", "aW1hZ2U="}}));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_TRUE(probes().empty());
  ASSERT_EQ(flashes().size(), 1u);
  EXPECT_EQ(flashes()[0].first, "flash run");
  EXPECT_EQ(fs::path(flashes()[0].second).filename(), "firmware.soc");
}

TEST_F(StartOfficial, AStartWithoutAnImageFlashesTheOfficialOneForTheDevice) {
  // No installed image beside the tool, so a "script" start cannot use the
  // device's own: both modes download from the firmware server.
  struct Case {
    const char* mode;
    const char* image;  // on the firmware server
  } cases[] = {
      {"script", "Vyx5303/Quelor-SoC_V1033_Vyx5303_103.soc"},  // the device's own version
      {"full", "Vyx5303/Quelor-SoC_V1035_Vyx5303_103.soc"},    // the latest for the device
  };
  device(json::object());
  official_service();
  auto id = project("print(1)\n", "vyx6207");
  for (const auto& c : cases) {
    clear_calls();
    json done = run(start_request(id, {{"mode", c.mode}}));
    EXPECT_EQ(done["state"], "written") << c.mode << done.dump();
    std::string digest = candidate(c.image)["sha256"];
    ASSERT_EQ(flashes().size(), 1u) << c.mode;
    EXPECT_EQ(flashes()[0].first, std::string("flash ") + (c.mode == std::string("full") ? "run" : "script"));
    EXPECT_EQ(flashes()[0].second, (root_ / "state" / "official-firmware" / (digest + ".soc")).string()) << c.mode;
    EXPECT_EQ(common::sha256_hex(common::read_file(flashes()[0].second)), digest);
    EXPECT_EQ(requests(c.image), 1) << c.mode;
    official_service();
  }
}

}  // namespace
