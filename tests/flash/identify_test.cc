// The readers of device reports and the match count of the firmware
// probe, as pure functions.
#include <gtest/gtest.h>

#include "common/error.h"
#include "firmware_catalog/catalog.h"
#include "flash/identify.h"
#include "flash/profiles.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;

// The first byte is dropped whatever it is, and the rest must be digits with at most one plus
// before them, so "V12a" and "V++12" give nothing. In the case with a two-byte character the
// second byte is left in front of the digits, which rejects it. UINT64_MAX still fits; one more
// gives no number instead of wrapping.
TEST(FirmwareVersionNumber, OneByteFirstCharacterThenPlusAndDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"V", {}},
      {"", {}},
      {"V1033", 1033},
      {"v7", 7},
      {"V+12", 12},
      {"V12a", {}},
      {"V-12", {}},
      {"V++12", {}},
      {"V+", {}},
      {"\xC3\xA9" "12", {}},
      {"V18446744073709551615", UINT64_MAX},
      {"V18446744073709551616", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::firmware_version_number(c.text), c.number) << c.text;
}

// Letter case is ignored on both sides. The board may be "t6401" alone or continued by "-" or "_",
// so "t6401x" fails, while "vyx6401" takes no suffix. A missing board is never generic, even with
// a fitting model.
TEST(T6401GenericReport, BoardAndModelBothDecide) {
  struct Case {
    std::optional<std::string> board;
    const char* model;
    bool generic;
  } cases[] = {
      {"T6401-x", "vyx5301", true},  {"t6401_b", "Vyx5301_A10", true}, {"t6401", "VYX5301", true},
      {"VYX6401", "Vyx5301_A10", true}, {std::nullopt, "Vyx5301", false}, {"T6401-x", "Vyx5302", false},
      {"t6401x", "Vyx5301", false},  {"vyx6401-a", "Vyx5301", false},    {"T6401-x", "Vyx5301_A11", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flash::is_t6401_generic_report(c.board, c.model), c.generic) << c.board.value_or("none") << " " << c.model;
  }
}

TEST(DeviceFirmwareModel, FirstHardwareLineAndAgreeingRepeats) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(flash::device_firmware_model({}), std::nullopt);
  // Without the colon after the label the line is no hardware line.
  EXPECT_EQ(flash::device_firmware_model({"I/main boot", "+HW Vyx5303"}), std::nullopt);
  EXPECT_EQ(flash::device_firmware_model({"  +hw :  Vyx5303_A10 \t"}), "Vyx5303_A10");
  // Repeats are compared without regard to case, and the spelling of the first one is returned.
  EXPECT_EQ(flash::device_firmware_model({"+HW:Vyx5303_A10", "x", "+HW: VYX5303_a10"}), "Vyx5303_A10");
  // A second word makes the line count as no report at all, not as an error.
  EXPECT_EQ(flash::device_firmware_model({"+HW: Vyx5303_A10 extra"}), std::nullopt);
  // Agreement means the whole name: "Vyx5303" and "Vyx5303_A10" conflict although one is a prefix
  // of the other.
  for (const Lines& lines : {Lines{"+HW: Vyx5303_A10", "+HW: Vyx5302_A10"}, Lines{"+HW: Vyx5303", "+HW: Vyx5303_A10"}}) {
    EXPECT_EQ(error_of([&] { flash::device_firmware_model(lines); }), "串口返回了多个硬件型号。");
  }
}

TEST(ReadProbe, BaseTextsAndFirmwareNumbers) {
  // A base line needs the upper-case label and exactly two words after it; the second word is
  // kept, and the set merges repeats. From "firmware[103] firmware[104]" only the first number is
  // taken. "myfirmware[7]" fails because the word must start at "firmware", and seven digits are
  // too many.
  auto report = flash::read_probe({"BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X", " BASEINFO:\tx  Quelor_V1033_Vyx530X ",
                                   "BASEINFO: a b c", "baseinfo: a b", "BASEINFO: a", "firmware[103] firmware[104]",
                                   "I/main FIRMWARE[0042]", "myfirmware[7]", "firmware[1234567]"});
  EXPECT_TRUE(report.answered);
  // The model stays empty although a base line names Vyx5303_A10.
  EXPECT_EQ(report.model, std::nullopt);
  EXPECT_EQ(report.base_texts, (std::set<std::string>{"Quelor_V1033_Vyx530X"}));
  // Numbers stay text here, leading zeros included.
  EXPECT_EQ(report.numbers, (std::set<std::string>{"0042", "103"}));
  EXPECT_FALSE(flash::read_probe({}).answered);
}

// The number must fill the whole space between the last underscore and a lower-case ".soc", with
// one plus allowed. It must fit 32 bits: 4294967295 passes, 4294967296 gives nothing. A path that
// is no string also gives nothing.
TEST(InstalledFirmwareNumber, DigitsBetweenTheLastUnderscoreAndSoc) {
  struct Case {
    json path;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"Quelor-SoC_V1033_Vyx5303_103.soc", 103},
      {"dir_9/Quelor-SoC_+7.soc", 7},
      {"a_4294967295.soc", 4294967295u},
      {"a_4294967296.soc", {}},
      {"a_.soc", {}},
      {"a_12x.soc", {}},
      {"Quelor-SoC.soc", {}},
      {"a_103.SOC", {}},
      {"a_103", {}},
      {42, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::installed_firmware_number({{"path", c.path}}), c.number) << c.path;
}

TEST(ProbeProfiles, SpeedsAreDistinctAndAscending) {
  json profiles = {{"profiles",
                    {{"a", {{"serialDetection", {{"baudRate", 6000000}}}}},
                     {"b", {{"serialDetection", {{"baudRate", 115200}}}}},
                     {"c", {{"serialDetection", {{"baudRate", 6000000}}}}},
                     {"d", {{"serialDetection", {{"baudRate", -1}}}}},
                     {"e", {{"serialDetection", "x"}}},
                     {"f", json::object()}}}};
  // Profiles a to d count because their serialDetection is an object, even with the unusable speed
  // in d; e and f drop out.
  EXPECT_EQ(flash::probe_profiles(profiles).size(), 4u);
  // The negative speed is skipped and the two entries of 6000000 become one.
  EXPECT_EQ(flash::probe_speeds(profiles), (std::vector<std::uint64_t>{115200, 6000000}));
  EXPECT_EQ(flash::probe_speeds(flash::parse_builtin_profiles()), (std::vector<std::uint64_t>{6000000}));
}

class MatchCount : public ::testing::Test {
 protected:
  // The defaults describe a matching setup, so each test changes just the input it is about.
  std::size_t count(const std::vector<std::string>& lines, json facts = kFacts(), std::uint64_t baud = 6000000,
                    const json& profiles = flash::parse_builtin_profiles()) {
    return flash::count_matches(profiles, facts, catalog_, baud, flash::read_probe(lines));
  }

  static json kFacts() {
    return {{"id", "vyx6207-vyx5303-v1033-103"}, {"path", "Quelor-SoC_V1033_Vyx5303_103.soc"}};
  }

  firmware_catalog::FirmwareCatalog catalog_ = firmware_catalog::FirmwareCatalog::parse(firmware_catalog::builtin_document());
};

// Module, base text and firmware numbers must all agree. Numbers are compared by value, so "0103"
// equals 103, and each reported number has to match: 103 together with 104 gives no match.
TEST_F(MatchCount, WhatTheDeviceReportsAgainstTheBuiltInProfile) {
  const std::string hw = "+HW: Vyx5303_A10", base = "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::size_t matches;
  } cases[] = {
      {"exact", {hw, base, "firmware[103]"}, 1},
      {"other letter case", {"+HW: vyx5303_a10", base}, 1},
      {"same catalog module by prefix", {"+HW: Vyx5303_B20", base}, 1},
      {"same catalog module by board", {"+HW: Vyx6203M1", base}, 1},
      {"other module", {"+HW: Vyx5302_A10", base}, 0},
      {"no hardware line", {base, "firmware[103]"}, 0},
      {"no base line", {hw}, 0},
      {"two base texts", {hw, base, "BASEINFO: x Quelor_V1034_Vyx530X"}, 0},
      {"other base text", {hw, "BASEINFO: x quelor_V1033_Vyx530X"}, 0},
      {"number written with a zero", {hw, base, "firmware[0103]"}, 1},
      {"other number", {hw, base, "firmware[104]"}, 0},
      {"one of two numbers differs", {hw, base, "firmware[103]", "firmware[104]"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.lines), c.matches) << c.what;

  EXPECT_EQ(count({hw, base}, kFacts(), 115200), 0u) << "other speed";
  json other_id = kFacts();
  other_id["id"] = "other";
  EXPECT_EQ(count({hw, base}, other_id), 0u) << "other firmware id";
  // An unknown installed number does harm only once the device reports a number to compare it
  // with.
  json no_number = kFacts();
  no_number["path"] = "Quelor-SoC.soc";
  EXPECT_EQ(count({hw, base}, no_number), 1u) << "nothing reported, nothing compared";
  EXPECT_EQ(count({hw, base, "firmware[103]"}, no_number), 0u) << "installed number unknown";
}

TEST_F(MatchCount, TwoProfilesMatchingCountTwice) {
  json profiles = flash::parse_builtin_profiles();
  // The same profile under a second key is counted again, not merged.
  profiles["profiles"]["twin"] = profiles["profiles"]["vyx6207"];
  EXPECT_EQ(count({"+HW: Vyx5303_A10", "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X"}, kFacts(), 6000000, profiles),
            2u);
}

}  // namespace
