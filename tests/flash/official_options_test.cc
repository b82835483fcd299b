// The official options and the official image of a flash request, against
// a simulated device of the lab (its probe answers per line speed and
// form) and the origin stand-in's firmware server.
#include "official_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;

using flash_test::probe;
using OfficialOptionsTest = flash_test::OfficialLabTest;

// The probe answer gives only the hardware, and the version and number appear only in the log at
// 115,200. Script mode needs the version to pick the matching image, so it goes through the binary
// views first and reaches the text view last.
TEST_F(OfficialOptionsTest, ScriptModeProbesOnUntilTheVersionAndCountsAllLines) {
  // The text view at 115,200 shows the device's log, not its probe answers.
  device({{"probe", {probe(6000000, "binary", {"+HW: {hardware}"})}},
          {"log",
           {{"baud", 115200}, {"mode", "text"}, {"lines", {"BASEINFO: {hardware} {base}", "firmware[{number}]"}},
            {"periodMs", 0}}}});
  auto& flash = official_service();
  auto id = project("vyxui.show()\n", "vyx6207");
  // Drops earlier tool calls, so the list below holds only what this request caused.
  clear_calls();
  json reply = flash.official_soc_options(workspace_, request(id, {{"recommendMode", true}}), false);
  EXPECT_EQ(probes(), (std::vector<std::string>{"view-binary 6000000", "view-binary 2000000", "view-binary 1500000",
                                                "view-binary 115200", "view 115200"}));
  EXPECT_EQ(reply["requiredVersion"], "V1033");
  EXPECT_EQ(reply["model"], "Vyx5303");
  EXPECT_EQ(reply["features"], json({"vyxui"}));
  EXPECT_EQ(reply["deviceFirmwareNumber"], "103");
  // The selected image is the one the device already runs, V1033 with number 103. The catalog's
  // V1035 is newer, which is why full mode is recommended below.
  EXPECT_EQ(reply["selected"]["name"], "Quelor-SoC_V1033_Vyx5303_103.soc");
  EXPECT_EQ(reply["latestFirmware"]["name"], "Quelor-SoC_V1035_Vyx5303_103.soc");
  EXPECT_TRUE(reply["selected"]["url"].get<std::string>().starts_with(base()));
  EXPECT_EQ(reply["recommendedMode"], "full");
  EXPECT_EQ(reply["modelSource"], "hw");
  EXPECT_EQ(reply["reportedHardware"], "Vyx5303_A10");
  EXPECT_EQ(reply["reportedVersion"], "V1033");
  EXPECT_FALSE(reply.contains("requiresFirmwareConfirmation"));
  // The device-write lock is free again.
  EXPECT_TRUE(flash.lock_device().is_open());

  // The firmware number may come as a "+FW:" line.
  device({{"probe", {probe(6000000, "binary", {"+HW: {hardware}", "BASEINFO: {hardware} {base}", "+FW: Quelor V1033 101"})}}});
  reply = flash.official_soc_options(workspace_, request(id), false);
  EXPECT_EQ(reply["deviceFirmwareNumber"], "101");
  // The number 101 from the "+FW:" line decides between the two V1033 images.
  EXPECT_EQ(reply["selected"]["name"], "Quelor-SoC_V1033_Vyx5303_101.soc");
}

TEST_F(OfficialOptionsTest, FullModeOffersNoImageBelowTheDevicesVersion) {
  device({{"firmware", {{"version", "V1035"}, {"number", "103"}, {"base", "Quelor_V1035_Vyx530X"}}}});
  auto& flash = official_service();
  auto id = project("print(1)\n", "vyx6207");
  clear_calls();
  json reply = flash.official_soc_options(workspace_, request(id, {{"mode", "full"}}), false);
  // The first answer already holds the hardware and the version, so no other speed is tried.
  EXPECT_EQ(probes(), std::vector<std::string>{"view-binary 6000000"});
  // The catalog's V1033 images are lower than the device's V1035 and drop out, which leaves one.
  ASSERT_EQ(reply["candidates"].size(), 1u);
  EXPECT_EQ(reply["candidates"][0]["version"], "V1035");
  EXPECT_EQ(reply["selected"]["version"], "V1035");
  // In full mode the device's version is a lower bound and not a requirement, so both fields stay
  // null although the device reported a version and a number.
  EXPECT_EQ(reply["requiredVersion"], nullptr);
  EXPECT_EQ(reply["deviceFirmwareNumber"], nullptr);
  EXPECT_EQ(reply["reportedVersion"], "V1035");

  // V2005 is above everything in the catalog. The listing then fails with a message naming the
  // version and does not return an empty list.
  device({{"firmware", {{"version", "V2005"}, {"number", "103"}, {"base", "Quelor_V2005_Vyx530X"}}}});
  EXPECT_EQ(error_of([&] { flash.official_soc_options(workspace_, request(id, {{"mode", "full"}}), false); }),
            "官方目录未找到版本不低于设备当前底层 V2005 的可选 SOC。请仅下载脚本并选择设备原用的 .soc。");
  // Version-only answers the version alone; without a BASEINFO line, null.
  EXPECT_EQ(flash.official_soc_options(workspace_, request(id, {{"mode", "full"}}), true),
            json({{"requiredVersion", "V2005"}}));
  device({{"probe", {probe(6000000, "binary", {"+HW: {hardware}"})}}});
  // Comparing the text proves that the key is present with a null value.
  EXPECT_EQ(flash.official_soc_options(workspace_, request(id, {{"mode", "full"}}), true).dump(),
            R"({"requiredVersion":null})");
}

// The boot and user roles are refused before any probe is sent. The soc role is probed, starting
// at 3,000,000 baud where the other tests start at 6,000,000.
TEST_F(OfficialOptionsTest, NativeUsbRolesDecideWhetherAndHowTheDeviceIsProbed) {
  struct Case {
    std::string role, error;
    std::vector<std::string> first_probe;
  } cases[] = {
      {"boot", "设备已处于 BOOT，无法读取型号和固件版本。请先退出 BOOT，或手动选择已确认匹配的 SOC。", {}},
      {"user", "请选择原生 USB 的 SOC 日志／命令口识别设备。", {}},
      {"soc", "", {"view-binary 3000000"}},
  };
  official_service();
  auto id = project("print(1)\n", "vyx6207");
  for (const auto& c : cases) {
    device(json::object(), {{"vid", "19d1"}, {"pid", "0001"}, {"nativeUsbRole", c.role}});
    clear_calls();
    // request() is called after device() has rewritten the port, so it picks up the identity that
    // belongs to the current role.
    auto error = error_of([&] { service_->official_soc_options(workspace_, request(id), false); });
    // error_of returns "no error" when nothing is thrown.
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error) << c.role;
    auto seen = probes();
    // Only the first probe matters for the soc role. For the refused roles the list must be empty,
    // and shortening it cannot hide a probe.
    if (seen.size() > 1) seen.resize(1);
    EXPECT_EQ(seen, c.first_probe) << c.role;
  }
}

TEST_F(OfficialOptionsTest, ModelChecksRefuseWhatTheProjectOrDeviceContradicts) {
  device(json::object());
  auto& flash = official_service();
  auto vyx6207 = project("print(1)\n", "vyx6207");
  auto vyx6205 = project("print(2)\n", "vyx6205");
  // An empty extra or lab is a null json, which request() and device() skip, so such a case runs
  // with the plain script request or the default board. The first three cases fail on the
  // requested model and the others on what the device reports.
  struct Case {
    std::string id;
    json extra, lab;
    std::string error;
  } cases[] = {
      {vyx6207, {{"officialModel", "Vyx5303"}}, {}, "仅整包下载可以手动选择官方固件型号。"},
      {vyx6207, {{"officialModel", "Vyx9999"}, {"mode", "full"}}, {}, "所选官方固件型号无效。"},
      {vyx6207, {{"officialModel", "Vyx5302"}, {"mode", "full"}}, {}, "所选官方固件型号与项目目标主控不一致。"},
      {vyx6205, {}, {},
       "设备上报 +HW: Vyx5303_A10，对应主控 Vyx5303，与项目目标主控 Vyx5301 不一致。请核对项目型号和串口。"},
      {vyx6207, {}, {{"hardware", "Vyx9999"}}, "型号目录未登记设备报告的主控 Vyx9999。"},
      {vyx6207, {},
       {{"probe", {probe(6000000, "binary", {"+HW: Vyx5303"}), probe(2000000, "binary", {"+HW: Vyx5302"})}}},
       "串口返回了多个硬件型号。"},
      {vyx6207, {}, {{"probe", {probe(6000000, "binary", {"+HW: ABC"})}}},
       "设备报告了当前不支持自动匹配的 +HW 型号，请核对设备。"},
      {vyx6207, {}, {{"probe", {probe(6000000, "binary", {"+HW: {hardware}"})}}},
       "已识别 Vyx5303，但未读到当前固件版本，无法核对脚本分区布局。"},
      {vyx6207, {}, {{"probe", json::array()}},
       "未从所选串口读取到可自动匹配的 +HW 模组型号（Vyx5210、Vyx5301、Vyx5302、Vyx6000W、Vyx5470H、Vyx5303）。"
       "请核对端口或手动选择匹配的 .soc。"},
  };
  for (const auto& c : cases) {
    // Each call starts from the default board again, so no case inherits the device of the one
    // before.
    device(c.lab);
    EXPECT_EQ(error_of([&] { flash.official_soc_options(workspace_, request(c.id, c.extra), false); }), c.error)
        << c.extra << c.lab;
  }
  // The tool failing at every step.
  device({{"probe", json::array()}});
  // Takes the description that device() has just written and adds tool errors for both views, so
  // every probe fails outright.
  auto description = json::parse(common::read_file(root_ / "lab" / "lab.json"));
  description["tool"] = {{"log view-binary", {{"error", "串口打不开"}}}, {"log view", {{"error", "串口打不开"}}}};
  lab(description);
  auto error = error_of([&] { flash.official_soc_options(workspace_, request(vyx6207), false); });
  // A tool that fails gets a message of its own, distinct from the one above for a port that opens
  // but reports no model.
  EXPECT_TRUE(error.starts_with("无法通过所选串口读取设备信息: ")) << error;
}

TEST_F(OfficialOptionsTest, AManualListingReadsNoDevice) {
  device(json::object());
  auto& flash = official_service();
  auto id = project("print(1)\n", "vyx6207");
  clear_calls();
  // The request is written by hand because request() would add a port and its identity. The model
  // is trimmed and matched without regard to case, and the reply gives it in the catalog's
  // spelling.
  json reply = flash.official_soc_options(
      workspace_, {{"id", id}, {"mode", "full"}, {"officialModel", " vyx5303 "}}, false);
  EXPECT_EQ(reply["modelSource"], "manual");
  EXPECT_EQ(reply["model"], "Vyx5303");
  EXPECT_EQ(reply["candidates"].size(), 3u);  // every number of every version
  EXPECT_FALSE(reply.contains("reportedHardware"));
  // The tool was not run at all, not even for something other than a probe.
  EXPECT_EQ(calls().size(), 0u);
}

// The board reports Vyx5301, but the project's module is Vyx5210. Here the mismatch is accepted,
// the project decides the model and the reply still carries the hardware as reported.
TEST_F(OfficialOptionsTest, AT6401BoardReportingTheGenericControllerUsesTheProjectModule) {
  device({{"hardware", "Vyx5301"}});
  auto& flash = official_service();
  auto id = project("print(1)\n", "t6401");
  json reply = flash.official_soc_options(workspace_, request(id), false);
  EXPECT_EQ(reply["model"], "Vyx5210");
  EXPECT_EQ(reply["modelSource"], "project");
  EXPECT_EQ(reply["reportedHardware"], "Vyx5301");
  EXPECT_EQ(reply["selected"]["name"], "Quelor-SoC_V1033_Vyx5210_103.soc");
  EXPECT_FALSE(reply.contains("requiresFirmwareConfirmation"));

  // Without the firmware number line, the generic controller name is all there is to go by. The
  // listing still succeeds, but it selects nothing and asks for confirmation.
  device({{"hardware", "Vyx5301"},
          {"probe", {probe(6000000, "binary", {"+HW: {hardware}", "BASEINFO: {hardware} {base}"})}}});
  reply = flash.official_soc_options(workspace_, request(id), false);
  EXPECT_EQ(reply["model"], "Vyx5210");
  EXPECT_EQ(reply["requiresFirmwareConfirmation"], true);
  EXPECT_EQ(reply["selected"], nullptr);
  EXPECT_EQ(reply["selectionMessage"],
            "设备仅上报通用主控标识。请确认 T6401 当前使用的固件编号，再从列表选择，或手动选择原始 .soc。");
  // Asking for the image itself without a choice must fail for the same reason, as nothing may be
  // picked on the user's behalf.
  EXPECT_EQ(error_of([&] { flash.official_source_soc(workspace_, request(id)); }),
            "设备未上报可确认的 T6401 底包编号。请从列表选择设备原来使用的固件，或手动选择原始 .soc。");
}

TEST_F(OfficialOptionsTest, TheChosenImageIsVerifiedStoredAndReused) {
  device(json::object());
  auto& flash = official_service();
  auto id = project("print(1)\n", "vyx6207");
  json options = flash.official_soc_options(workspace_, request(id), false);
  // The device runs V1033, which is what separates the full and script requests below.
  EXPECT_EQ(options["requiredVersion"], "V1033");
  const std::string image = "Vyx5303/Quelor-SoC_V1035_Vyx5303_103.soc";
  std::string digest = candidate(image)["sha256"];

  // The digest identifies the chosen image. V1035 is newer than the device, which full mode allows
  // once the model is given too.
  json full = request(id, {{"mode", "full"}, {"officialModel", "Vyx5303"}, {"officialSocSha256", digest}});
  auto path = flash.official_source_soc(workspace_, full);
  EXPECT_EQ(path, root_ / "state" / "official-firmware" / (digest + ".soc"));
  EXPECT_EQ(common::sha256_hex(common::read_file(path)), digest);
  EXPECT_EQ(flash.official_source_soc(workspace_, full), path);
  // The second call was served from the store.
  EXPECT_EQ(requests(image), 1);

  // The same V1035 digest is refused in script mode, where the image has to be of the version the
  // device runs.
  json script = request(id, {{"officialSocSha256", digest}});
  EXPECT_EQ(error_of([&] { flash.official_source_soc(workspace_, script); }),
            "所选固件与设备当前版本不匹配。请刷新端口并重新选择。");
  // The device's own version in script mode, chosen or single.
  auto v1033 = candidate("Vyx5303/Quelor-SoC_V1033_Vyx5303_103.soc")["sha256"];
  EXPECT_EQ(flash.official_source_soc(workspace_, request(id, {{"officialSocSha256", v1033}})).filename(),
            v1033.get<std::string>() + ".soc");
  // Without a digest the only V1033 image with the device's number is taken, the same one as
  // chosen above.
  EXPECT_EQ(flash.official_source_soc(workspace_, request(id)).filename(), v1033.get<std::string>() + ".soc");

  // In full mode a digest without a model is refused, and so is a digest that no listed image has,
  // even though it is well formed.
  struct Case {
    json extra;
    std::string error;
  } cases[] = {
      {{{"mode", "full"}, {"officialSocSha256", digest}}, "请先手动选择官方固件型号。"},
      {{{"mode", "full"}, {"officialModel", "Vyx5303"}, {"officialSocSha256", std::string(64, 'a')}},
       "所选 SOC 已不在此型号的可用目录中，请刷新后重新选择。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { flash.official_source_soc(workspace_, request(id, c.extra)); }), c.error) << c.extra;
  }
}

TEST_F(OfficialOptionsTest, AScriptFlashWithoutAChoiceNeedsOneImageOfTheDevicesVersion) {
  // Two entries share one name but lie in different directories. Each path has to end in that
  // name, or the catalog walk would drop the entry.
  auto twin = [](const std::string& dir) {
    return json{{"name", "Quelor-SoC_V1033_Vyx5303_103.soc"}, {"path", dir + "/Quelor-SoC_V1033_Vyx5303_103.soc"}};
  };
  // Must run before official_service(), which otherwise starts the default catalog with a single
  // matching image.
  origin({{"resources",
           {{{"name", "Vyx5303"},
             {"children", {{{"name", "quelor_Vyx5303"}, {"versions", {{{"files", {twin("a"), twin("b")}}}}}}}}}}}});
  device(json::object());
  auto& flash = official_service();
  auto id = project("print(1)\n", "vyx6207");
  // Both twins fit the device's version and number, so there is no unique choice. The message
  // first says which image to pick by hand and then gives the cause.
  EXPECT_EQ(error_of([&] { flash.official_source_soc(workspace_, request(id)); }),
            "仅下载脚本需要与设备当前底层版本一致的 .soc 来确定脚本分区，请手动选择匹配的 Vyx5303 V1033 固件: "
            "Vyx5303 系列有多个 103 号固件候选，无法安全自动选择。");
  // Full mode without a choice fails for the same cause, but its advice speaks of the model, since
  // the version does not have to match there.
  EXPECT_EQ(error_of([&] { flash.official_source_soc(workspace_, request(id, {{"mode", "full"}})); }),
            "请手动选择与设备型号匹配的 .soc，或重新选择官方固件型号: Vyx5303 系列有多个 103 号固件候选，无法安全自动选择。");
}

}  // namespace
