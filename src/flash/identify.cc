/*
 * Reduces the lines a device sent to a ProbeReport and counts the built-in profiles that agree
 * with it. read_probe gathers the model, base texts and firmware numbers; count_matches then
 * checks them against the installed image's facts and each profile's "serialDetection" object.
 * Text that does not parse gives nullopt or no match, whereas two different models in one reading
 * throw. The only shared objects are the patterns, built on first use and only read afterwards.
 */
#include "flash/identify.h"

#include <algorithm>
#include <charconv>

#include "common/error.h"
#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"
#include "flash/messages.h"
#include "flash/official_rules.h"
#include "project/text.h"

namespace flash {
namespace {

using nlohmann::json;

// "+hw : Vyx5301_A10" captures "Vyx5301_A10"; "+HW: Vyx5301-A10" does not match, as a hyphen has
// no place in the model.
const boost::regex& hardware_pattern() {
  static const boost::regex pattern(R"((?i)^\+HW\s*:\s*(Vyx[0-9]{1,12}[A-Z0-9]{0,12}(?:_[A-Z0-9]+)*)$)");
  return pattern;
}

// Case matters here, unlike in the other two patterns. "BASEINFO: a b" captures "b", and a further
// word makes the line fail.
const boost::regex& base_info_pattern() {
  static const boost::regex pattern(R"(^BASEINFO:\s+\S+\s+(\S+)$)");
  return pattern;
}

// "firmware[0012]" captures "0012". Seven digits do not match, because the bracket must close
// after at most six.
const boost::regex& firmware_number_pattern() {
  static const boost::regex pattern(R"((?i)\bfirmware\[([0-9]{1,6})\])");
  return pattern;
}

// Whole-text match of a trimmed line; `^` and `$` never stop at a line
// break inside it.
std::optional<std::string> capture(std::string_view line, const boost::regex& pattern) {
  boost::match_results<std::string_view::const_iterator> match;
  if (!boost::regex_match(line.begin(), line.end(), match, pattern, boost::match_single_line)) return std::nullopt;
  return match[1].str();
}

// Digits with an optional leading "+", as a number of at most `max`.
std::optional<std::uint64_t> plus_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test is needed because all_of is true for no characters, as with a lone "+". A
  // second "+" fails the digit test.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error for a number above 64 bits, and `max` then sets the narrower
  // limit.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The catalog module of a model: by the whole text, else by its part
// before the first "_".
std::optional<firmware_catalog::Module> module_of(const firmware_catalog::FirmwareCatalog& catalog,
                                                  std::string_view model) {
  // "Vyx5301_A10" is looked up whole first, then as "Vyx5301".
  if (auto module = catalog.project_module(model)) return module;
  auto cut = model.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  return catalog.project_module(model.substr(0, cut));
}

// Equal texts suffice even for a model the catalog lacks. Otherwise both must resolve to a module,
// so two unknown models never count as the same.
bool same_hardware(const firmware_catalog::FirmwareCatalog& catalog, const std::string& reported,
                   const json& hardware) {
  auto expected = common::text(hardware);
  if (!expected) return false;
  if (equal_ignoring_ascii_case(reported, *expected)) return true;
  auto a = module_of(catalog, reported);
  auto b = module_of(catalog, *expected);
  return a && b && a->name == b->name;
}

}  // namespace

// The first spelling is kept: "Vyx5301" followed by "VYX5301" gives "Vyx5301".
std::optional<std::string> device_firmware_model(const std::vector<std::string>& lines) {
  std::optional<std::string> model;
  for (const auto& line : lines) {
    auto found = capture(common::trim(line), hardware_pattern());
    if (!found) continue;
    if (!model) {
      model = std::move(found);
    } else if (!equal_ignoring_ascii_case(*model, *found)) {
      throw common::Error(std::string(messages::kSeveralModels));
    }
  }
  return model;
}

std::optional<std::uint64_t> firmware_version_number(std::string_view text) { return version_text_number(text); }

bool is_t6401_generic_report(const std::optional<std::string>& board, std::string_view model) {
  if (!board) return false;
  std::string lower = project::text::ascii_lower(*board);
  // The separator in the prefixes keeps a longer number such as "t64010" from passing.
  bool t6401 = lower == "t6401" || lower == "vyx6401" || lower.starts_with("t6401-") || lower.starts_with("t6401_");
  return t6401 && (equal_ignoring_ascii_case(model, "Vyx5301") || equal_ignoring_ascii_case(model, "Vyx5301_A10"));
}

// The profiles are copied, so the result does not depend on the document's lifetime. A "profiles"
// value that is not an object gives an empty list.
std::vector<json> probe_profiles(const json& profiles) {
  std::vector<json> out;
  const json& all = common::arg(profiles, "profiles");
  if (!all.is_object()) return out;
  for (const auto& [_, profile] : all.items()) {
    if (common::arg(profile, "serialDetection").is_object()) out.push_back(profile);
  }
  return out;
}

std::vector<std::uint64_t> probe_speeds(const json& profiles) {
  // The set both sorts and drops repeats: 921600, 115200, 921600 becomes 115200, 921600.
  std::set<std::uint64_t> speeds;
  for (const auto& profile : probe_profiles(profiles)) {
    if (auto baud = common::non_negative_integer(common::arg(profile["serialDetection"], "baudRate"))) {
      speeds.insert(*baud);
    }
  }
  return {speeds.begin(), speeds.end()};
}

// Lines that match no pattern still count as an answer, so `answered` can be true with no model.
ProbeReport read_probe(const std::vector<std::string>& lines) {
  ProbeReport report;
  report.answered = !lines.empty();
  report.model = device_firmware_model(lines);
  for (const auto& raw : lines) {
    std::string_view line = common::trim(raw);
    if (auto base = capture(line, base_info_pattern())) report.base_texts.insert(std::move(*base));
    boost::match_results<std::string_view::const_iterator> match;
    // A search, not a whole-line match, so the number may stand anywhere in the line. It stays
    // text here; count_matches compares by value.
    if (boost::regex_search(line.begin(), line.end(), match, firmware_number_pattern())) {
      report.numbers.insert(match[1].str());
    }
  }
  return report;
}

// "fw_v2_1033.soc" loses its last four bytes and is cut at the last "_", giving 1033;
// "fw_1033b.soc" gives nullopt.
std::optional<std::uint32_t> installed_firmware_number(const json& facts) {
  auto path = common::text(common::arg(facts, "path"));
  if (!path || !path->ends_with(".soc")) return std::nullopt;
  std::string_view stem(path->data(), path->size() - 4);
  auto underscore = stem.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto number = plus_decimal(stem.substr(underscore + 1), UINT32_MAX);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::size_t count_matches(const json& profiles, const json& facts, const firmware_catalog::FirmwareCatalog& catalog,
                          std::uint64_t baud, const ProbeReport& report) {
  if (!report.model || report.base_texts.size() != 1) return 0;
  auto installed = installed_firmware_number(facts);
  // With no reported number this holds even if the installed one is unknown. A reported "001033"
  // agrees with 1033, but any reported number fails when the installed one cannot be read.
  bool numbers_agree = std::ranges::all_of(report.numbers, [&](const std::string& number) {
    return installed && plus_decimal(number, UINT32_MAX) == std::optional<std::uint64_t>(*installed);
  });
  if (!numbers_agree) return 0;
  std::size_t matches = 0;
  for (const auto& profile : probe_profiles(profiles)) {
    const json& detection = profile["serialDetection"];
    // An empty optional differs from every speed, so a profile without a usable "baudRate" is
    // skipped.
    if (common::non_negative_integer(common::arg(detection, "baudRate")) != baud) continue;
    if (common::arg(profile, "firmwareId") != common::arg(facts, "id")) continue;
    if (!same_hardware(catalog, *report.model, common::arg(detection, "hardware"))) continue;
    if (common::arg(detection, "baseInfo") != json(*report.base_texts.begin())) continue;
    ++matches;
  }
  return matches;
}

}  // namespace flash
