// The request rules of a flash start that need neither the device nor
// the service: whether a repeated request id asks for the same start,
// which resource targets a request may name, and which device resources
// go over the serial line. Pure apart from reading the resource cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "project/source.h"

namespace flash {

// At most this much goes over the serial line in one job.
inline constexpr std::uint64_t kMaxSerialBytes = 67'108'864;
// A device resource path (without its leading "/") is at most this long.
inline constexpr std::size_t kMaxDevicePathBytes = 126;

// Whether the job `record` is the start `request` asks for again: same
// "id", "port", "mode" (a text), "externalPrepared" (false unless a
// boolean, on both sides) and "resourceTargets" (absent counts as null).
bool same_start(const nlohmann::json& record, const nlohmann::json& request);

// "resourceTargets" absent, or an array of "/sd/" and "/little_flash/";
// anything else: "资源下载目标无效。".
void check_resource_targets(const nlohmann::json& request);

// The device resources that go over the serial line: the project's own
// selected ones, then the selected manifest entries under "resources/"
// in path order (sizes checked, 64 MiB in all, each path once, bytes from
// the resource cache of `root`). A non-empty set needs the project's
// studio_file_service.lua, and every path at most 126 bytes. Throws
// common::Error with the start's messages.
project::FileMap transfer_set(const std::filesystem::path& root, const nlohmann::json& request,
                              const project::Source& source, const nlohmann::json& manifest);

}  // namespace flash
