// Selection rules of flash starts and the storage plan: whether the tool
// sees exactly the chosen BOOT port, which device resources a flash job
// writes, and what the storage plan counts. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "project/source.h"

namespace flash {

// Whether the tool's own serial list (an array of entries) names exactly
// one native-USB BOOT interface (vid 19d1 or 17d1, pid 0001) and that one
// is `boot_port`, byte for byte.
bool boot_port_unique(const nlohmann::json& tool_entries, std::string_view boot_port);

// The device resources a flash job writes, by the request: none when
// "externalPrepared" is true or "resourceTargets" is an empty array; all
// when "resourceTargets" is absent; else those under the chosen targets
// ("/sd/" keeps "sd/...", "/little_flash/" keeps "little_flash/..."). The
// caller has checked "resourceTargets" already.
project::FileMap device_resources(const nlohmann::json& request, const project::FileMap& resources);

// The board of a project record: its "board" when that is a text that is
// not blank, else its "model" by the same rule, returned as stored.
std::optional<std::string> project_board(const nlohmann::json& record);

// Whether the request sends the device resource `path` ("sd/a.png") over
// the line: never when "externalPrepared" is true; always when
// "resourceTargets" is absent; else when the path begins with a chosen
// target without its leading "/" ("little_flashy/a" is not under
// "/little_flash/"). The rule of device_resources, for one path.
bool resource_selected(const nlohmann::json& request, std::string_view path);

// The line speed of a device's file service on `port_record`: 115,200 on
// a native "user" interface, else its "baudRate" when that is an unsigned
// integer below 2^32, else 6,000,000.
std::uint32_t transfer_baud_rate(const nlohmann::json& port_record);

// Whether a project keeps device resources on the external flash: a
// resource under "little_flash/" or a manifest key under
// "resources/little_flash/".
bool has_external_flash_resources(const project::FileMap& resources, const nlohmann::json& manifest);

// Whether a project has device resources under `area` ("sd/",
// "little_flash/"; empty: any): among its resources, or as manifest keys
// "resources/<area>...".
bool has_device_resources(const project::FileMap& resources, const nlohmann::json& manifest,
                          std::string_view area = "");

// The project files of a storage plan: those that are not resource-target
// assets of the project.
project::FileMap storage_plan_files(const project::Source& source);

// What one storage target would receive.
struct TargetUsage {
  std::string target;  // "sd/" or "little_flash/"
  std::int32_t files = 0;
  std::uint64_t bytes = 0;
};

// Per target, "sd/" first: the device resources under it and the entries
// of the resource manifest (keys "resources/<target>...") whose "size" is
// a non-negative integer. Targets with no file are left out.
std::vector<TargetUsage> storage_usage(const project::FileMap& resources, const nlohmann::json& manifest);

}  // namespace flash
