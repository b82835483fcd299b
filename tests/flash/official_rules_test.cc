// The rules behind official firmware choices: name pattern, the single
// choice, the script-mode match, the full-mode floor, the version order
// and the download path.
#include "flash/official_rules.h"

#include "service_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;

// The digest defaults to the name, so entries with different names also get different digests
// unless a test sets one. An empty version leaves the key out altogether, which is how tests
// produce a candidate with no version field.
json entry(const std::string& name, const std::string& version = "", const std::string& sha = "") {
  json e = {{"name", name}, {"sha256", sha.empty() ? name : sha}};
  if (!version.empty()) e["version"] = version;
  return e;
}

// Builds a catalog name in the standard shape: soc("V1033", "103") gives
// "Quelor-SoC_V1033_Vyx5303_103.soc".
std::string soc(const std::string& version, const std::string& number, const std::string& model = "Vyx5303") {
  return "Quelor-SoC_" + version + "_" + model + "_" + number + ".soc";
}

// Group 1 is the version with its letter as spelled, group 2 its digits alone, group 3 the
// firmware number. The model must be escaped before it enters the regex: with model "a.+(" the
// name holding "abbb(" would fit an unescaped ".+", yet it has to fail. The factory prefix is
// accepted for Vyx6000W with a dotted numeric version such as 1.0.2, but refused for Vyx5303 and
// for "1.x".
TEST(StandardSocPattern, ReadsVersionAndNumberIgnoringCaseAndMatchesTheModelLiterally) {
  struct Case {
    std::string model, name;
    bool matches;
    std::string version, digits, number;
  } cases[] = {
      {"Vyx5303", "Quelor-SoC_V1033_Vyx5303_103.soc", true, "V1033", "1033", "103"},
      {"Vyx5303", "quelor-soc_v1033_VYX5303_103.SOC", true, "v1033", "1033", "103"},
      {"Vyx5303", "Quelor-SoC_V1033_Vyx5303_103.soc.bak", false},
      {"Vyx5303", "Quelor-SoC_V1033_Vyx5302_103.soc", false},
      {"Vyx5303", "Vyx6101_Factory_1.2_Quelor-SoC_V1033_Vyx5303_103.soc", false},
      {"Vyx6000W", "Vyx6101_Factory_1.0.2_Quelor-SoC_V1021_Vyx6000W_114.soc", true, "V1021", "1021", "114"},
      {"vyx6000w", "Quelor-SoC_V1020_Vyx6000W_114.soc", true, "V1020", "1020", "114"},
      {"Vyx6000W", "Vyx6101_Factory_1.x_Quelor-SoC_V1021_Vyx6000W_114.soc", false},
      {"a.+(", "Quelor-SoC_V1_a.+(_7.soc", true, "V1", "1", "7"},
      {"a.+(", "Quelor-SoC_V1_abbb(_7.soc", false},
      {"a.+(", "Quelor-SoC_V1_a.+((_7.soc", false},
  };
  for (const auto& c : cases) {
    auto pattern = flash::standard_soc_pattern(c.model);
    boost::smatch match;
    // Fatal on purpose: after a wrong match result the groups read below would mean nothing. The
    // whole name has to match, so a trailing ".bak" fails.
    ASSERT_EQ(boost::regex_match(c.name, match, pattern), c.matches) << c.model << " " << c.name;
    if (!c.matches) continue;
    EXPECT_EQ(match[1].str(), c.version);
    EXPECT_EQ(match[2].str(), c.digits);
    EXPECT_EQ(match[3].str(), c.number);
  }
}

// A choice must be unique, so two images of the same version and number are an error even when
// just one carries a factory prefix. A version too large for 64 bits, like V99999999999999999999,
// is skipped rather than treated as the newest, so V1 wins in that row. Errors are exact texts
// shown to the user, and the list of other numbers (101, 99) follows catalog order.
TEST(UniqueOfficialSoc, ChoosesTheNewestImageOfTheNumberOrSaysWhyNot) {
  // Keys in extra are added to the defaults and would replace those of the same name, so a row
  // states just what differs from the usual model and number.
  auto base = [](json candidates, json extra = json::object()) {
    json options = {{"model", "Vyx5303"}, {"firmwareNumber", "103"}, {"candidates", std::move(candidates)}};
    options.update(extra);
    return options;
  };
  struct Case {
    const char* what;
    json options;
    std::string chosen;  // name, or the error
  } cases[] = {
      {"newest wins", base({entry(soc("V1033", "103")), entry(soc("V1101", "103"))}), soc("V1101", "103")},
      {"required version, any case",
       base({entry(soc("V1033", "103")), entry(soc("V1101", "103"))}, {{"requiredVersion", "v1033"}}),
       soc("V1033", "103")},
      {"other numbers of the version",
       base({entry(soc("V1033", "101")), entry(soc("V1033", "99")), entry(soc("V1040", "103"))},
            {{"requiredVersion", "V1033"}, {"deviceFirmwareNumber", "103"}}),
       "官方目录没有 Vyx5303 V1033 的 103 号固件。同版本有 101、99 号，请确认设备原来使用的固件编号，再手动选择对应的 .soc。"},
      {"nothing of the version", base({entry(soc("V1033", "103"))}, {{"requiredVersion", "V1040"}}),
       "官方目录找不到 Vyx5303 V1040 固件，请手动选择设备原来使用的 .soc。"},
      {"no such number", base({entry(soc("V1033", "101"))}), "官方目录找不到 Vyx5303 系列的 103 号固件。"},
      {"factory prefix ties",
       {{"model", "Vyx6000W"},
        {"firmwareNumber", "114"},
        {"candidates",
         {entry("Vyx6101_Factory_1.0.2_" + soc("V1021", "114", "Vyx6000W")), entry(soc("V1021", "114", "Vyx6000W"))}}},
       "Vyx6000W 系列有多个 114 号固件候选，无法安全自动选择。"},
      {"device number absent: the module's",
       base({entry(soc("V1033", "101")), entry(soc("V1033", "103"))}, {{"requiredVersion", "V1033"}}),
       soc("V1033", "103")},
      {"device number read only with a required version",
       base({entry(soc("V1033", "101")), entry(soc("V1033", "103"))}, {{"deviceFirmwareNumber", "101"}}),
       soc("V1033", "103")},
      {"no number at all", {{"model", "Vyx5303"}, {"candidates", json::array()}}, "缺少固件编号。"},
      {"odd entries skipped",
       base({json(7), {{"name", 3}}, entry("x.soc"), entry(soc("V99999999999999999999", "103")),
             entry(soc("V1", "103"))}),
       soc("V1", "103")},
      {"candidates not an array", base(json("x")), "官方目录找不到 Vyx5303 系列的 103 号固件。"},
  };
  for (const auto& c : cases) {
    // One string carries either outcome, the chosen name or the joined error text, so a row that
    // wrongly succeeds and a row that wrongly throws both show up as a plain mismatch.
    std::string got;
    try {
      got = flash::unique_official_soc(c.options)["name"];
    } catch (const common::Error& e) {
      got = e.joined();
    }
    EXPECT_EQ(got, c.chosen) << c.what;
  }
  // The choice is a reference into the value.
  json options = base({entry(soc("V1033", "103"))});
  // Compares addresses, since an equal copy would pass a comparison by value. The options are a
  // named local because the returned reference is valid only as long as they live.
  EXPECT_EQ(&flash::unique_official_soc(options), &options["candidates"][0]);
}

// A digest alone does not suffice: "aa" belongs to V1035 and "bb" to number 101, so both are
// refused with the same message as the unknown "dd". Digests compare without regard to case, which
// makes "cC" fit the last two entries, and the earlier one is returned.
TEST(SelectedScriptSoc, TakesTheChosenDigestOnlyAtTheDevicesVersionAndNumber) {
  json options = {{"model", "Vyx5303"},
                  {"requiredVersion", "V1033"},
                  {"deviceFirmwareNumber", "103"},
                  {"candidates",
                   {entry(soc("V1035", "103"), "V1035", "aa"), entry(soc("V1033", "101"), "V1033", "bb"),
                    entry(soc("V1033", "103"), "V1033", "cc"), entry(soc("V1033", "103"), "V1033", "CC")}}};
  EXPECT_EQ(&flash::selected_script_soc(options, "cC"), &options["candidates"][2]);
  const std::string mismatch = "所选固件与设备当前版本不匹配。请刷新端口并重新选择。";
  for (const char* digest : {"aa", "bb", "dd"}) {
    EXPECT_EQ(error_of([&] { flash::selected_script_soc(options, digest); }), mismatch) << digest;
  }
  // With no device number given, only the version is held against the image, so number 101 at
  // V1033 becomes acceptable.
  options.erase("deviceFirmwareNumber");
  EXPECT_EQ(flash::selected_script_soc(options, "BB")["name"], soc("V1033", "101"));
}

// The floor is inclusive, so V1033 stays when the floor is 1033. A bare "V", a missing version and
// "V10x" have no readable number and are removed, while "V+1040" reads as 1040 because a plus sign
// is allowed.
TEST(KeepVersionsFrom, RemovesOlderAndUnreadableVersionsKeepingOrder) {
  json candidates = {entry("a", "V1101"), entry("b", "V1020"), entry("c", "V1033"), entry("d", "V"),
                     entry("e"),          entry("f", "V10x"),  entry("g", "V+1040")};
  flash::keep_versions_from(candidates, 1033);
  std::vector<std::string> names;
  for (const auto& e : candidates) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "g"}));
}

// The sort has to be stable: "V12" and "v12" are equal and keep their input order, and so do the
// three entries without a usable number. The overflowing version counts as unnumbered, not as the
// highest.
TEST(SortByVersion, HighestFirstAndUnnumberedLastInCatalogOrder) {
  json candidates = {entry("missing"), entry("v3", "V3"), entry("v0", "x"), entry("v12", "V12"),
                     entry("v12b", "v12"), entry("over", "V99999999999999999999")};
  flash::sort_by_version(candidates);
  std::vector<std::string> names;
  for (const auto& e : candidates) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"v12", "v12b", "v3", "missing", "v0", "over"}));
}

// Stricter than ordinary URL encoding, which leaves "-", "_", "." and "~" alone: here they become
// %2D, %5F, %2E and %7E. Encoding works on UTF-8 bytes, so "é" yields two escapes, and slashes
// stay as they are, including leading, doubled and trailing ones.
TEST(DownloadPath, EncodesEveryByteButLettersAndDigitsPerSegment) {
  struct Case {
    std::string path, encoded;
  } cases[] = {
      {"Quelor firmware/Quelor-SoC_V1033.soc", "Quelor%20firmware/Quelor%2DSoC%5FV1033%2Esoc"},
      {"a~b/é", "a%7Eb/%C3%A9"},
      {"/a//b/", "/a//b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::download_path(c.path), c.encoded) << c.path;
}

TEST(SingleChoiceContext, NamesModelAndVersionForScriptOnly) {
  EXPECT_EQ(flash::single_choice_context({{"model", "Vyx5303"}, {"requiredVersion", "V1033"}}, true),
            "仅下载脚本需要与设备当前底层版本一致的 .soc 来确定脚本分区，请手动选择匹配的 Vyx5303 V1033 固件");
  // A null version reads like an absent one and is replaced by the words for the current version.
  // The missing model becomes empty text, which explains the two spaces in the expected message.
  EXPECT_EQ(flash::single_choice_context({{"requiredVersion", nullptr}}, true),
            "仅下载脚本需要与设备当前底层版本一致的 .soc 来确定脚本分区，请手动选择匹配的  当前版本 固件");
  EXPECT_EQ(flash::single_choice_context({{"model", "Vyx5303"}}, false),
            "请手动选择与设备型号匹配的 .soc，或重新选择官方固件型号");
}

}  // namespace

namespace {

// Versions decide first: an older device needs the full image, a newer one gets script mode. At
// equal versions a differing number means full, and a matching number gives script only once an
// image is selected. With the number unknown, generic leads to full, while a non-generic selected
// row gives script. If either version is unknown there is no recommendation.
TEST(RecommendedMode, FollowsTheDeviceAgainstTheLatestImage) {
  using std::nullopt;
  struct Case {
    std::optional<std::uint64_t> device, latest;
    std::optional<std::string> number;
    bool generic, selected;
    // Held as JSON so that null, meaning no recommendation, can be compared in the same way as a
    // mode name.
    nlohmann::json mode;
  } cases[] = {
      {1000, 1002, "103", false, true, "full"},     {1000, 1002, "103", false, false, "full"},
      {1003, 1002, "103", false, false, "script"},  {1002, 1002, "101", false, true, "full"},
      {1002, 1002, "103", false, true, "script"},   {1002, 1002, "103", false, false, nullptr},
      {1002, 1002, "103", true, false, nullptr},    {1002, 1002, nullopt, true, false, "full"},
      {1002, 1002, nullopt, false, true, "script"}, {1002, 1002, nullopt, false, false, nullptr},
      {nullopt, 1002, "103", false, true, nullptr}, {1002, nullopt, "103", true, true, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flash::recommended_mode(c.device, c.latest, c.number, "103", c.generic, c.selected), c.mode)
        << c.device.value_or(0) << " " << c.latest.value_or(0) << " " << c.number.value_or("-") << " " << c.generic
        << " " << c.selected;
  }
}

}  // namespace
