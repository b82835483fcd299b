/*
 * Decides what a flash request covers and counts what it would store, using fallback answers where
 * JSON values are missing or of the wrong type. device_resources filters through
 * resource_selected, so a single path and a whole map follow one rule. The functions share no
 * state and need no order of calls.
 */
#include "flash/selection.h"

#include <limits>

#include "common/json.h"
#include "common/text.h"
#include "flash/ports.h"

namespace flash {

using nlohmann::json;

bool boot_port_unique(const json& tool_entries, std::string_view boot_port) {
  if (!tool_entries.is_array()) return false;
  const json* only = nullptr;
  for (const auto& entry : tool_entries) {
    const json& vid = common::arg(entry, "vid");
    if (!(usb_id(vid, "19d1") || usb_id(vid, "17d1")) || !usb_id(common::arg(entry, "pid"), "0001")) continue;
    // A second matching interface settles the answer as false, even when one of the two is
    // boot_port.
    if (only != nullptr) return false;
    only = &entry;
  }
  if (only == nullptr) return false;
  auto name = common::text(common::arg(*only, "port_name"));
  return name && *name == boot_port;
}

bool resource_selected(const json& request, std::string_view path) {
  if (common::arg(request, "externalPrepared") == json(true)) return false;
  if (!request.is_object() || !request.contains("resourceTargets")) return true;
  const json& targets = request["resourceTargets"];
  if (!targets.is_array()) return false;
  for (const auto& target : targets) {
    auto text = common::text(target);
    // Drops the target's leading "/", so "/sd/" becomes "sd/" and keeps "sd/a.png". The empty
    // check must come first because substr(1) on an empty view throws std::out_of_range.
    if (text && !text->empty() && path.starts_with(std::string_view(*text).substr(1))) return true;
  }
  return false;
}

project::FileMap device_resources(const json& request, const project::FileMap& resources) {
  project::FileMap kept;
  for (const auto& [path, bytes] : resources) {
    if (resource_selected(request, path)) kept.emplace(path, bytes);
  }
  return kept;
}

std::optional<std::string> project_board(const json& record) {
  for (std::string_view key : {"board", "model"}) {
    auto value = common::text(common::arg(record, key));
    if (value && !common::trim(*value).empty()) return value;
  }
  return std::nullopt;
}

std::uint32_t transfer_baud_rate(const json& port_record) {
  // Tested before baudRate because port_record stores 3000000 for native interfaces, which would
  // otherwise be returned for "user" as well.
  if (common::arg(port_record, "nativeUsbRole") == json("user")) return 115200;
  auto rate = common::non_negative_integer(common::arg(port_record, "baudRate"));
  if (rate && *rate <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*rate);
  return 6000000;
}

bool has_device_resources(const project::FileMap& resources, const json& manifest, std::string_view area) {
  for (const auto& [path, bytes] : resources) {
    if (path.starts_with(area)) return true;
  }
  if (!manifest.is_object()) return false;
  const std::string prefix = "resources/" + std::string(area);
  for (const auto& [key, entry] : manifest.items()) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

bool has_external_flash_resources(const project::FileMap& resources, const json& manifest) {
  return has_device_resources(resources, manifest, "little_flash/");
}

project::FileMap storage_plan_files(const project::Source& source) {
  project::FileMap files;
  for (const auto& [path, bytes] : source.files) {
    if (!source.targets.contains(path)) files.emplace(path, bytes);
  }
  return files;
}

// Resources and manifest entries add to the same totals: under "sd/", resources of 100 and 50
// bytes plus a manifest entry of size 30 give 3 files and 180 bytes. An entry without a usable
// size adds nothing, while an empty file still makes its target appear.
std::vector<TargetUsage> storage_usage(const project::FileMap& resources, const json& manifest) {
  std::vector<TargetUsage> usage;
  for (std::string_view target : {"sd/", "little_flash/"}) {
    TargetUsage use{std::string(target)};
    for (const auto& [path, bytes] : resources) {
      if (!path.starts_with(target)) continue;
      use.files += 1;
      use.bytes += bytes.size();
    }
    if (manifest.is_object()) {
      std::string key_prefix = "resources/" + use.target;
      for (const auto& [key, entry] : manifest.items()) {
        if (!key.starts_with(key_prefix)) continue;
        auto size = common::non_negative_integer(common::arg(entry, "size"));
        if (!size) continue;
        use.files += 1;
        use.bytes += *size;
      }
    }
    if (use.files >= 1) usage.push_back(std::move(use));
  }
  return usage;
}

}  // namespace flash
