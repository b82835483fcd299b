/*
 * Checks the decisions made before a transfer: whether the BOOT port is unambiguous, which
 * resources go to the device, how much room they take, which board a project names and at what
 * rate to send. The functions get their whole input as JSON values or file maps, so no service,
 * tool or device is set up. Apart from the storage counts, the tests are tables whose rows are
 * checked with EXPECT, so one failing row does not hide the next, and the message prints the row's
 * input.
 */
#include "flash/selection.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using nlohmann::json;

// Vendor and product ids may be numbers or hex text, with or without "0x": 6609 is 0x19d1. Both
// 19d1 and 17d1 count as native with product 1. An unrelated adapter in the list does no harm, but
// a second native entry does, even under the same name. A list that is empty or no array gives
// false.
TEST(BootPortUnique, PassesOnlyForExactlyTheChosenNativeBootPort) {
  const std::string boot = "/dev/cu.usbmodem3101";
  struct Case {
    json list;
    bool unique;
  } cases[] = {
      {json::parse(R"([{"port_name":"/dev/cu.usbmodem3101","vid":"19d1","pid":"0001"},
                       {"port_name":"/dev/cu.x","vid":"1a86","pid":"55d3"}])"), true},
      {json::parse(R"([{"port_name":"/dev/cu.usbmodem3101","vid":6609,"pid":1}])"), true},
      {json::parse(R"([{"port_name":"/dev/cu.usbmodem3101","vid":"0x17D1","pid":"0x0001"}])"), true},
      {json::parse(R"([{"port_name":"/dev/cu.usbmodem3101","vid":"19d1","pid":"0001"},
                       {"port_name":"/dev/cu.usbmodem3101","vid":"17d1","pid":"0001"}])"), false},
      {json::parse(R"([{"port_name":"/dev/cu.other","vid":"19d1","pid":"0001"}])"), false},
      {json::parse(R"([{"vid":"19d1","pid":"0001"}])"), false},
      {json::parse(R"([{"port_name":"/dev/cu.usbmodem3101","vid":"19d1","pid":"0002"}])"), false},
      {json::array(), false},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::boot_port_unique(c.list, boot), c.unique) << c.list.dump();
}

// Without resourceTargets everything is kept, while an empty array keeps nothing. Targets match
// whole directories, so "/little_flash/" does not take in little_flashy/b.bin. externalPrepared
// overrides the targets, but only as a boolean: the text "true" is ignored.
TEST(DeviceResources, FollowExternalPreparedAndTheChosenTargets) {
  const project::FileMap all = {{"little_flash/a.bin", "1"}, {"little_flashy/b.bin", "22"}, {"sd/a.png", "333"}};
  struct Case {
    json request;
    std::vector<std::string> kept;
  } cases[] = {
      {json::object(), {"little_flash/a.bin", "little_flashy/b.bin", "sd/a.png"}},
      {{{"resourceTargets", json::array()}}, {}},
      {{{"resourceTargets", {"/little_flash/"}}}, {"little_flash/a.bin"}},
      {{{"resourceTargets", {"/sd/"}}}, {"sd/a.png"}},
      {{{"resourceTargets", {"/sd/", "/little_flash/"}}}, {"little_flash/a.bin", "sd/a.png"}},
      {{{"externalPrepared", true}, {"resourceTargets", {"/sd/"}}}, {}},
      {{{"externalPrepared", true}}, {}},
      {{{"externalPrepared", "true"}}, {"little_flash/a.bin", "little_flashy/b.bin", "sd/a.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    // Paths come out in map order, not request order: the row naming /sd/ first still expects the
    // little_flash file first.
    for (const auto& [path, bytes] : flash::device_resources(c.request, all)) kept.push_back(path);
    EXPECT_EQ(kept, c.kept) << c.request.dump();
  }
}

TEST(StoragePlan, DropsTargetAssetsAndCountsResourcesAndManifestEntriesPerTarget) {
  project::Source source;
  source.files = {{"main.lua", "x"}, {"img/logo.png", "png"}, {"fonts/a.ttf", "ttf"}};
  // The image has a target of its own, so it must not be counted among the script files as well.
  source.targets = {{"img/logo.png", {"/sd/img/"}}};
  auto files = flash::storage_plan_files(source);
  EXPECT_EQ(files, (project::FileMap{{"fonts/a.ttf", "ttf"}, {"main.lua", "x"}}));

  project::FileMap resources = {{"sd/a.png", "12345"}, {"sd/b/c.bin", "1"}, {"sdx/d", "zz"}};
  json manifest = json::parse(R"({
      "resources/sd/big.bin": {"sha256": "x", "size": 1000},
      "resources/sd/neg.bin": {"size": -1},
      "resources/sd/frac.bin": {"size": 1.5},
      "resources/sd/text.bin": {"size": "10"},
      "resources/sd/none.bin": {},
      "preview-resources/sd/p.bin": {"size": 7},
      "resources/little_flash/f.bin": {"size": 0}
  })");
  // Expected for sd/: 5 + 1 stored bytes and 1000 from the manifest, 1006 in 3 files. Sizes that
  // are negative, fractional, text or absent are skipped, as are the preview entry and sdx/d. A
  // size of 0 is valid: little_flash/ gets an entry with one file and no bytes.
  auto usage = flash::storage_usage(resources, manifest);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].target, "sd/");
  EXPECT_EQ(usage[0].files, 3);
  EXPECT_EQ(usage[0].bytes, 1006u);
  EXPECT_EQ(usage[1].target, "little_flash/");
  EXPECT_EQ(usage[1].files, 1);
  EXPECT_EQ(usage[1].bytes, 0u);

  // Nothing under a target: no entry for it.
  auto only_sd = flash::storage_usage({{"sd/a", "1"}}, json::object());
  ASSERT_EQ(only_sd.size(), 1u);
  EXPECT_EQ(only_sd[0].target, "sd/");
  EXPECT_TRUE(flash::storage_usage({}, json::parse(R"({"resources/sd/x":{"size":-3}})")).empty());
}

// Blank includes the ideographic space U+3000. A board that is blank or not text falls through to
// the model, and a null record is accepted and yields no board.
TEST(ProjectBoard, IsTheFirstNonBlankTextOfBoardThenModel) {
  struct Case {
    json record;
    std::optional<std::string> board;
  } cases[] = {
      {{{"board", "vyx6207"}, {"model", "m"}}, "vyx6207"},
      {{{"board", " Vyx6207 "}}, " Vyx6207 "},  // as stored
      {{{"board", " \t"}, {"model", "Vyx5303"}}, "Vyx5303"},
      {{{"board", 7}, {"model", "Vyx5303"}}, "Vyx5303"},
      {{{"board", "\u3000"}, {"model", " "}}, std::nullopt},
      {json::object(), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::project_board(c.record), c.board) << c.record.dump();
}

// A user port gets 115200 whatever its record says. Otherwise the rate must be an integer that
// fits 32 bits: 4294967295 is taken, one more falls back to 6000000, and so does 921600.0 because
// it is a floating-point value.
TEST(TransferBaudRate, UserPortsThenTheRecordsRateThenTheDefault) {
  struct Case {
    json record;
    std::uint32_t baud;
  } cases[] = {
      {{{"nativeUsbRole", "user"}, {"baudRate", 3000000}}, 115200},
      {{{"nativeUsbRole", "soc"}, {"baudRate", 3000000}}, 3000000},
      {{{"baudRate", 4294967295u}}, 4294967295u},
      {{{"baudRate", 4294967296u}}, 6000000},
      {{{"baudRate", -1}}, 6000000},
      {{{"baudRate", 921600.0}}, 6000000},
      {{{"baudRate", nullptr}}, 6000000},
      {json::object(), 6000000},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::transfer_baud_rate(c.record), c.baud) << c.record.dump();
}

}  // namespace
