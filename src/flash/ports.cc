/*
 * Turns raw serial-port entries into a sorted, classified list of port records. port_records
 * drives the work: it pairs CH347 ports over the whole input, filters the names, builds one record
 * for each remaining port through port_record and sorts the result. ports_document then wraps that
 * list and derives the suggestion and state from the recommended flags. scan_serial_devices stands
 * apart and reads device paths from a directory. Nothing is kept between calls except the compiled
 * patterns.
 */
#include "flash/ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/json.h"
#include "common/regex.h"
#include "common/sha256.h"
#include "common/text.h"
#include "flash/messages.h"
#include "project/text.h"

namespace flash {
namespace {

using nlohmann::json;

const boost::regex& port_name_pattern() {
  static const boost::regex pattern(R"(\A/dev/cu\.[A-Za-z0-9_.-]+\z)");
  return pattern;
}

// Group 1 is the stem that both ports of one chip share, including its closing "d"; group 2 tells
// the ports apart. For /dev/cu.wchusbserial5abc0123d1 the stem ends in "0123d" and the slot is 1.
const boost::regex& ch347_pattern() {
  static const boost::regex pattern(R"(\A(/dev/cu\.wchusbserial[0-9a-f]{8,}d)([13])\z)", boost::regex::icase);
  return pattern;
}

const boost::regex& com_suffix_pattern() {
  static const boost::regex pattern(R"(\s*\(COM\d+\)\s*\z)", boost::regex::icase);
  return pattern;
}

const boost::regex& bridge_label_pattern() {
  static const boost::regex pattern(R"(CH343|CH347.*(?:SERIAL-A|UART-A))", boost::regex::icase);
  return pattern;
}

using project::text::ascii_lower;

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Strips repeatedly, so "0x0x1a86" becomes "1a86". The result is a view into the caller's text,
// which must outlive it, and an empty prefix would loop forever.
std::string_view strip_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// A vid text lower-cased without every leading "0x"; empty for a non-text.
std::string normalised_id(const json& value) {
  auto text = common::text(value);
  if (!text) return {};
  return std::string(strip_all(ascii_lower(*text), "0x"));
}

std::string hash_of(const json& value) { return common::sha256_hex(common::dump(value)); }

// The interface name: the first of the three spellings that holds a text.
std::string interface_name(const json& entry) {
  for (const char* key : {"interface", "interface_number", "interfaceNumber"}) {
    if (auto text = common::text(common::arg(entry, key))) return *text;
  }
  return {};
}

std::string label_of(const json& entry, const std::string& name) {
  std::string product = common::text(common::arg(entry, "product")).value_or("");
  std::string stripped = boost::regex_replace(product, com_suffix_pattern(), "",
                                              boost::format_first_only | boost::regex_constants::format_literal);
  std::string label(common::trim(stripped));
  return label.empty() ? name : label;
}

// A friendly name counts when the vendor id is absent or the expected one; a different vendor id
// rules that match out. The bridge label needs the expected vendor id outright, and the CH343 ids
// decide what is left. `vid` arrives lower-case without "0x" and is compared with the setting as
// stored, so the setting needs that form too.
bool recommended_by_rules(const std::string& label, const std::string& vid, bool ch343_by_id,
                          const PortSettings& settings) {
  auto expected = common::text(settings.expected_vid);
  bool expected_vid = expected && vid == *expected;
  if (settings.friendly_names.is_array()) {
    for (const auto& name : settings.friendly_names) {
      auto text = common::text(name);
      if (text && ascii_iequals(label, *text) && (vid.empty() || expected_vid)) return true;
    }
  }
  if (expected_vid && boost::regex_search(label, bridge_label_pattern())) return true;
  return ch343_by_id;
}

std::string_view native_display_name(std::string_view role) {
  if (role == "ap") return messages::kNativeAp;
  if (role == "user") return messages::kNativeUser;
  if (role == "boot") return messages::kNativeBoot;
  if (role == "soc") return messages::kNativeSoc;
  return messages::kNativeOther;
}

json port_record(const json& entry, const std::string& name, const std::map<std::string, bool>& pairs,
                 const PortSettings& settings, const NativeUsbRoles& roles) {
  std::string label = label_of(entry, name);
  std::string vid = normalised_id(common::arg(entry, "vid"));
  std::string pid_lower = ascii_lower(common::text(common::arg(entry, "pid")).value_or(""));
  std::string pid(strip_all(pid_lower, "0x"));
  bool ch343_by_id = vid == "1a86" && pid == "55d3";

  // A paired port takes its flag from `pairs` and bypasses the rules; otherwise the second port of
  // a CH347 could be recommended through its label.
  auto pair = pairs.find(name);
  bool recommended = pair != pairs.end() ? pair->second
                                         : recommended_by_rules(label, vid, ch343_by_id, settings);

  const json& serial = common::arg(entry, "serial_number");
  std::string identity = hash_of(json::array({name, common::arg(entry, "vid"), common::arg(entry, "pid"),
                                              serial, label}));
  // identity includes the port name and so changes with it. Given both a serial number and an
  // interface, deviceId leaves out name and label and survives a renamed port; if either is
  // missing, it equals identity.
  std::string device_id = identity;
  std::string serial_text(common::trim(common::text(serial).value_or("")));
  std::string interface = interface_name(entry);
  if (!serial_text.empty() && !interface.empty()) {
    device_id = hash_of(json::array({"usb", vid, pid_lower, serial_text, interface}));
  }

  std::string display;
  if (pair != pairs.end()) {
    display = pair->second ? messages::kCh347Main : messages::kCh347Second;
  } else if (ch343_by_id && !boost::regex_search(label, bridge_label_pattern())) {
    display = fmt::format(fmt::runtime(messages::kCh343Prefix), label);
  } else {
    display = label;
  }

  json record = entry;
  record.erase("serial_number");
  record["port_name"] = name;
  record["displayName"] = display;
  record["recommended"] = recommended;
  record["baudRate"] = settings.baud_rate;
  record["identity"] = identity;
  record["deviceId"] = device_id;
  record["deviceModelVerified"] = false;

  // Comes last because it overrides the general values set above. deviceId is the hash of the
  // location alone, so interfaces at one location share it, while identity adds the role and port
  // name to tell them apart.
  if (auto native = roles.find(name); native != roles.end()) {
    const auto& [location, role] = native->second;
    std::string location_hash = common::sha256_hex(location);
    record["identity"] = hash_of(json::array({location_hash, role, name}));
    record["deviceId"] = location_hash;
    record["nativeUsbRole"] = role;
    record["recommended"] = role == "boot" || role == "soc";
    record["baudRate"] = kNativeUsbBaudRate;
    record["displayName"] = native_display_name(role);
  }
  return record;
}

bool is_valid_utf8(std::string_view text) { return common::lossy_utf8(text) == text; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PortSettings port_settings(const json& profiles) {
  const json& discovery = common::arg(profiles, "portDiscovery");
  PortSettings settings{common::arg(discovery, "friendlyNames"), common::arg(discovery, "expectedUsbVid"),
                        common::arg(discovery, "pollIntervalMs"), nullptr};
  // The speed comes from the profile that defaultProfile names, which is 6000000 for the built-in
  // vyx6207, not from portDiscovery. It stays null when defaultProfile is not a text.
  if (auto profile = common::text(common::arg(profiles, "defaultProfile"))) {
    settings.baud_rate = common::arg(common::arg(common::arg(profiles, "profiles"), *profile), "downloadBaudRate");
  }
  return settings;
}

// Both sides are compared as numbers, so case and leading zeros do not matter: "0x19D1", "019d1"
// and the integer 6609 all equal the id "19d1".
bool usb_id(const json& value, std::string_view id) {
  std::uint64_t wanted = 0;
  for (char c : id) {
    int digit = hex_digit(c);
    if (digit < 0) return false;
    wanted = wanted * 16 + std::uint64_t(digit);
  }
  if (auto number = common::non_negative_integer(value)) return *number == wanted;
  auto text = common::text(value);
  if (!text) return false;
  std::string_view rest = strip_all(strip_all(*text, "0x"), "0X");
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  std::uint64_t parsed = 0;
  for (char c : rest) {
    int digit = hex_digit(c);
    if (digit < 0) return false;
    parsed = parsed * 16 + std::uint64_t(digit);
    // Checked after each digit, so the next multiplication starts from at most 0xFFFF and text of
    // any length cannot overflow.
    if (parsed > 0xFFFF) return false;
  }
  return parsed == wanted;
}

std::uint32_t com_number(const json& port_name) {
  auto name = common::text(port_name);
  if (!name) return 0;
  std::string_view rest = strip_all(*name, "COM");
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Keys are computed once per record, not in each comparison. Names kept by port_records begin with
// "/dev/cu.", for which com_number gives 0, so their order rests on the flag and then the name.
void sort_ports(json& records) {
  if (!records.is_array()) return;
  struct Keyed {
    bool not_recommended;
    std::uint32_t com;
    std::string name;
    json record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (auto& record : records) {
    const json& name = common::arg(record, "port_name");
    // Braced initialisers run left to right, so the keys are read through `name`, which refers
    // into the record, before the record is moved out. The flag is negated because false sorts
    // before true.
    keyed.push_back({common::arg(record, "recommended") != json(true), com_number(name), common::dump(name),
                     std::move(record)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.not_recommended, a.com, a.name) < std::tie(b.not_recommended, b.com, b.name);
  });
  json sorted = json::array();
  for (auto& k : keyed) sorted.push_back(std::move(k.record));
  records = std::move(sorted);
}

json recommended_ports(const json& records) {
  json out = json::array();
  if (!records.is_array()) return out;
  for (const auto& record : records) {
    if (common::arg(record, "recommended") == json(true)) out.push_back(common::arg(record, "port_name"));
  }
  return out;
}

// Gathers halves by stem first and emits pairs in a second pass, since the two ports may come in
// any order. Stems ending in "0123d" with slots 1 and 3 give true and false; a lone slot 1 gives
// nothing and falls to the general rules.
std::map<std::string, bool> mac_ch347_pairs(const std::vector<json>& entries) {
  struct Pair {
    std::string main;    // slot 1: the port ending in 1
    std::string second;  // slot 2: the port ending in 3
  };
  std::map<std::string, Pair> by_key;
  for (const auto& entry : entries) {
    auto name = common::text(common::arg(entry, "port_name"));
    boost::smatch match;
    if (!name || !boost::regex_match(*name, match, ch347_pattern())) continue;
    std::string vid = normalised_id(common::arg(entry, "vid"));
    if (!vid.empty() && vid != "1a86") continue;
    if (auto pid = common::text(common::arg(entry, "pid"))) {
      std::string lower = ascii_lower(*pid);
      if (lower == "55d3" || lower == "0x55d3") continue;
    }
    // Lower-casing the stem joins halves spelled in different case. The names are stored as given
    // because port_record looks them up exactly, and a repeated half replaces the earlier one.
    Pair& pair = by_key[ascii_lower(match[1].str())];
    (match[2].str() == "3" ? pair.second : pair.main) = *name;
  }
  std::map<std::string, bool> pairs;
  for (const auto& [key, pair] : by_key) {
    if (pair.main.empty() || pair.second.empty()) continue;
    pairs[pair.main] = true;
    pairs[pair.second] = false;
  }
  return pairs;
}

json port_records(const std::vector<json>& entries, const PortSettings& settings, const NativeUsbRoles& roles) {
  auto pairs = mac_ch347_pairs(entries);
  std::set<std::string> seen;
  json records = json::array();
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    std::string name = common::text(common::arg(entry, "port_name")).value_or("");
    // A name enters `seen` only after it fits the pattern, and the first entry with a name wins,
    // so the order of `entries` decides which duplicate is kept.
    if (!boost::regex_match(name, port_name_pattern()) || !seen.insert(name).second) continue;
    if (name == kBluetoothPort) continue;
    records.push_back(port_record(entry, name, pairs, settings, roles));
  }
  sort_ports(records);
  return records;
}

// The count and first element are read before `recommended` is moved away. One recommended port
// becomes the suggestion; with two, suggestedPort is null and requiresSelection is true, though
// state is still "ready".
json ports_document(json records, const PortSettings& settings, json active_log_port) {
  json recommended = recommended_ports(records);
  std::size_t count = recommended.size();
  json document = json::object();
  document["suggestedPort"] = count == 1 ? recommended[0] : json(nullptr);
  document["requiresSelection"] = count > 1;
  document["state"] = count > 0 ? "ready" : "no_matching_port";
  document["recommendedPorts"] = std::move(recommended);
  document["ports"] = std::move(records);
  document["driverState"] = "unknown";
  document["baudRate"] = settings.baud_rate;
  document["pollIntervalMs"] = settings.poll_interval;
  document["autoFlash"] = false;
  document["activeLogPort"] = std::move(active_log_port);
  return document;
}

std::vector<std::string> scan_serial_devices(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return found;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with("cu.") || !is_valid_utf8(name)) continue;
    bool character = entry->d_type == DT_CHR;
    // Some file systems report no type through readdir, and only then is the extra fstatat made;
    // if it fails, the entry is left out.
    if (entry->d_type == DT_UNKNOWN) {
      // The entry's own type, not what a link points at.
      struct stat info;
      character = ::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISCHR(info.st_mode);
    }
    if (character) found.push_back((dir / std::string(name)).string());
  }
  ::closedir(stream);
  return found;
}

}  // namespace flash
