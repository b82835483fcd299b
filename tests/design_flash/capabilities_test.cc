// The capabilities document and the driver operations: what the hosted
// page learns before it offers designer flashing.
#include <gtest/gtest.h>

#include "design_flash/design_flash.h"
#include "starts_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;

// Asks for the capabilities document with the firmware manifest or the tool file in different
// states. A problem comes back as a document with available false and the reason, not as an
// exception, so the page can show it. Installing a driver, in contrast, is refused by throwing.
class Capabilities : public flash_test::StartsTest {};

TEST_F(Capabilities, AvailableWithTheProfilesThatFitTheInstalledFirmware) {
  service();
  json document = design_flash::capabilities(*service_);
  EXPECT_EQ(document["available"], true) << document.dump();
  EXPECT_EQ(document["version"], "1.0.0");
  EXPECT_EQ(document["activeJobId"], nullptr);
  EXPECT_EQ(document["backgroundAssets"], true);
  EXPECT_EQ(document["baudRate"], 6000000);
  EXPECT_EQ(document["driver"], json({{"installAvailable", false}}));
  EXPECT_EQ(document["library"], "Tool library");
  EXPECT_EQ(document["firmware"], json({{"baudRate", 6000000}, {"capacityBytes", 1048576},
                                        {"id", "vyx6207-vyx5303-v1033-103"}, {"name", "Vyx6207 firmware"},
                                        {"version", "V1033"}}));
  // Listed whole, under its board id.
  EXPECT_EQ(document["profiles"], json({{"vyx6207", service_->profiles["profiles"]["vyx6207"]}}));
  EXPECT_EQ(document["profiles"]["vyx6207"]["serialStages"].size(), 3u);
}

TEST_F(Capabilities, AnyProblemMakesItUnavailableWithTheReason) {
  struct Case {
    const char* what;
    json firmware_change;
    std::string error;
  } cases[] = {
      {"another firmware id", {{"id", "other"}}, "设备助手固件与型号的烧录配置不匹配。"},
      {"another platform", {{"platform", "other"}}, "设备助手固件与型号的烧录配置不匹配。"},
      {"another speed", {{"baudRate", 115200}}, "设备助手固件与型号的烧录配置不匹配。"},
      {"speed as text", {{"baudRate", "6000000"}}, "设备助手固件与型号的烧录配置不匹配。"},
      {"an altered image", {{"sha256", std::string(64, '0')}}, "本机固件校验失败。"},
      {"no image path", {{"path", nullptr}}, "固件资源缺失。"},
  };
  // One service serves all the cases: it is created before the manifest changes and still reports
  // them, so the manifest must be read again on each call.
  service();
  for (const auto& c : cases) {
    json document = base_manifest();
    // update() overwrites single firmware fields in a fresh base manifest, so changes don't add up
    // across cases. A null value is stored as null; it does not remove the key.
    document["firmware"].update(c.firmware_change);
    manifest(document);
    // Comparing the whole document also proves that no firmware or profile details are given along
    // with the reason.
    EXPECT_EQ(design_flash::capabilities(*service_), json({{"available", false}, {"error", c.error}})) << c.what;
  }
  std::filesystem::remove(resources() / "manifest.json");
  json missing = design_flash::capabilities(*service_);
  // For a missing manifest only the presence of a reason is checked, not its wording.
  EXPECT_EQ(missing["available"], false);
  EXPECT_FALSE(missing["error"].get<std::string>().empty());
}

TEST_F(Capabilities, WithoutTheToolFileFlashingIsUnavailable) {
  flash::Options options;
  // Nothing here creates the directory "gone", so the path names no file.
  options.cli = root_ / "gone" / "quelor-cli";
  service(std::move(options));
  EXPECT_EQ(design_flash::capabilities(*service_), json({{"available", false}, {"error", "缺少 quelor-cli。"}}));
}

TEST_F(Capabilities, NoDriverInstallationIsEverOffered) {
  service();
  EXPECT_EQ(design_flash::driver_status(), json({{"installAvailable", false}, {"status", "unknown"}}));
  // Even a request with confirmed set to true gets the same refusal, so the answer does not depend
  // on the request.
  for (json request : {json::object(), json{{"confirmed", "true"}}, json{{"confirmed", true}}, json(nullptr)}) {
    EXPECT_EQ(error_of([&] { design_flash::install_driver(*service_, request); }),
              "请确认安装驱动，并连接缺少驱动的 WCH 设备。")
        << request.dump();
  }
}

}  // namespace
