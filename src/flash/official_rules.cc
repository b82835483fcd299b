/*
 * Reads official image names and catalog versions and uses them to filter, order and pick entries
 * of JSON candidate lists. Both image pickers build the name pattern for the model and test
 * entries through its groups; they return references into the caller's options, which must outlive
 * the result. Version texts are read in two ways: strictly for the floor of a full flash, where an
 * unreadable entry is dropped, and loosely for sorting, where it ranks as 0. No state is shared
 * beyond one constant pattern.
 */
#include "flash/official_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "fetch/fetch.h"
#include "flash/messages.h"
#include "project/text.h"

namespace flash {
namespace {

using nlohmann::json;

// The whole text must be digits whose value fits 64 bits; a sign, trailing characters or overflow
// give nullopt rather than a partial number.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The name's match against `pattern`, when "name" is a text.
std::optional<boost::smatch> name_match(const json& entry, const boost::regex& pattern, std::string& name) {
  const auto& value = common::arg(entry, "name");
  if (!value.is_string()) return std::nullopt;
  // The text goes into the caller's string because the match holds iterators into it: name must
  // stay alive and unchanged while the groups are read.
  name = value.get<std::string>();
  boost::smatch match;
  if (!boost::regex_match(name, match, pattern)) return std::nullopt;
  return match;
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return project::text::ascii_lower(a) == project::text::ascii_lower(b);
}

boost::regex standard_soc_pattern(std::string_view model) {
  static constexpr std::string_view kMeta = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (char c : model) {
    if (kMeta.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  // For this model a name such as "Vyx6101_Factory_1.2_Quelor-SoC_V1033_Vyx6000W_1.soc" matches as
  // well as the one without the prefix. The added group does not capture, so the group numbers
  // stay the same.
  std::string prefix = equal_ignoring_ascii_case(model, "Vyx6000W") ? "(?:Vyx6101_Factory_[0-9.]+_)?" : "";
  try {
    return boost::regex(fmt::format("(?i)^{}Quelor-SoC_(V([0-9]+))_{}_([0-9]+)\\.soc$", prefix, escaped));
  } catch (const boost::regex_error& e) {
    throw common::Error(e.what());
  }
}

const json& unique_official_soc(const json& options) {
  std::string model = common::text(common::arg(options, "model")).value_or("");
  auto required = common::text(common::arg(options, "requiredVersion"));
  std::optional<std::string> number;
  // The device's number counts only beside a required version, and then goes ahead of
  // "firmwareNumber".
  if (required) number = common::text(common::arg(options, "deviceFirmwareNumber"));
  if (!number) number = common::text(common::arg(options, "firmwareNumber"));
  if (!number) throw common::Error(std::string(messages::kNoFirmwareNumber));
  auto pattern = standard_soc_pattern(model);

  std::set<std::string> seen;
  std::vector<std::pair<std::uint64_t, const json*>> kept;
  const auto& candidates = common::arg(options, "candidates");
  if (candidates.is_array()) {
    for (const auto& entry : candidates) {
      std::string name;
      auto match = name_match(entry, pattern, name);
      if (!match) continue;
      if (required && !equal_ignoring_ascii_case((*match)[1].str(), *required)) continue;
      std::string entry_number = (*match)[3].str();
      // Recorded before the number is compared, so the error below can list the numbers that do
      // exist for the version.
      seen.insert(entry_number);
      if (entry_number != *number) continue;
      auto version = decimal((*match)[2].str());
      if (!version) continue;
      kept.emplace_back(*version, &entry);
    }
  }
  std::ranges::stable_sort(kept, std::greater<>(), &std::pair<std::uint64_t, const json*>::first);

  if (kept.empty()) {
    if (!required) throw common::Error(fmt::format(fmt::runtime(messages::kNoSeriesNumber), model, *number));
    if (seen.empty()) throw common::Error(fmt::format(fmt::runtime(messages::kNoVersionImage), model, *required));
    throw common::Error(fmt::format(fmt::runtime(messages::kNoNumberOfVersion), model, *required, *number,
                                    fmt::join(seen, messages::kNumberJoiner)));
  }
  // After the sort the first two entries decide. With a required version the kept entries share
  // that version, so a second one is already a tie.
  if (kept.size() >= 2 && kept[0].first == kept[1].first) {
    throw common::Error(fmt::format(fmt::runtime(messages::kAmbiguousImage), model, *number));
  }
  return *kept.front().second;
}

const json& selected_script_soc(const json& options, std::string_view sha256) {
  auto pattern = standard_soc_pattern(common::text(common::arg(options, "model")).value_or(""));
  auto required = common::text(common::arg(options, "requiredVersion"));
  auto number = common::text(common::arg(options, "deviceFirmwareNumber"));
  const auto& candidates = common::arg(options, "candidates");
  if (required && candidates.is_array()) {
    for (const auto& entry : candidates) {
      auto digest = common::text(common::arg(entry, "sha256"));
      if (!digest || !equal_ignoring_ascii_case(*digest, sha256)) continue;
      std::string name;
      auto match = name_match(entry, pattern, name);
      // A digest match alone does not decide: an entry whose name fails is passed over, and a
      // later one with the same digest may still be taken.
      if (!match || !equal_ignoring_ascii_case((*match)[1].str(), *required)) continue;
      if (number && (*match)[3].str() != *number) continue;
      return entry;
    }
  }
  throw common::Error(std::string(messages::kScriptSocMismatch));
}

// "V1033" and "V+1033" both give 1033, while "V" and "V10a" give nullopt. A first byte of 0x80 or
// more is refused because it would be just part of a UTF-8 character.
std::optional<std::uint64_t> version_text_number(std::string_view text) {
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) >= 0x80) return std::nullopt;
  auto rest = text.substr(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return decimal(rest);
}

void keep_versions_from(json& candidates, std::uint64_t floor) {
  if (!candidates.is_array()) return;
  json kept = json::array();
  // Kept entries are moved out, which is fine because the old array is replaced right after the
  // loop.
  for (auto& entry : candidates) {
    auto version = common::text(common::arg(entry, "version"));
    auto number = version ? version_text_number(*version) : std::nullopt;
    if (number && *number >= floor) kept.push_back(std::move(entry));
  }
  candidates = std::move(kept);
}

std::uint64_t catalog_version_rank(const json& entry) {
  // Searches anywhere in the text for a V directly followed by digits, so "Dev V12" ranks as 12, a
  // text version_text_number rejects.
  static const boost::regex pattern("(?i)V([0-9]+)");
  auto version = common::text(common::arg(entry, "version"));
  boost::smatch match;
  if (!version || !boost::regex_search(*version, match, pattern)) return 0;
  return decimal(match[1].str()).value_or(0);
}

void sort_by_version(json& candidates) {
  if (!candidates.is_array()) return;
  std::vector<std::pair<std::uint64_t, json>> ranked;
  // The rank is computed before the entry's content is moved, since std::move is only a cast and
  // the move happens inside emplace_back.
  for (auto& entry : candidates) ranked.emplace_back(catalog_version_rank(entry), std::move(entry));
  std::ranges::stable_sort(ranked, std::greater<>(), &std::pair<std::uint64_t, json>::first);
  json sorted = json::array();
  for (auto& [rank, entry] : ranked) sorted.push_back(std::move(entry));
  candidates = std::move(sorted);
}

std::string download_path(std::string_view catalog_path) { return fetch::percent_encode(catalog_path, "/"); }

// Compares versions first: device 1033 against latest 1035 gives "full", the reverse gives
// "script". On a tie the firmware number decides, with "full" when it differs from the module's;
// if the device gave no number, a generic report also means "full". What remains is "script", but
// only with an image selected.
json recommended_mode(std::optional<std::uint64_t> device, std::optional<std::uint64_t> latest,
                      const std::optional<std::string>& device_number, std::string_view module_number, bool generic,
                      bool selected) {
  if (!device || !latest) return nullptr;
  if (*device < *latest) return "full";
  if (*device > *latest) return "script";
  bool full = device_number ? *device_number != module_number : generic;
  if (full) return "full";
  return selected ? json("script") : json(nullptr);
}

// Only the script sentence takes values; a missing version is replaced by a set phrase, a missing
// model by empty text.
std::string single_choice_context(const json& options, bool script_mode) {
  if (!script_mode) return std::string(messages::kFullChoiceContext);
  return fmt::format(fmt::runtime(messages::kScriptChoiceContext),
                     common::text(common::arg(options, "model")).value_or(""),
                     common::text(common::arg(options, "requiredVersion")).value_or(std::string(messages::kCurrentVersion)));
}

}  // namespace flash
