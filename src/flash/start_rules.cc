/*
 * Compares, checks and gathers from values passed in, and refuses by throwing, so a caller needs
 * no cleanup here. check_resource_targets should run before transfer_set, which uses the same
 * request to select resources. transfer_set starts from the project's own files, adds manifest
 * entries while keeping a running byte total, and then checks the merged set.
 */
#include "flash/start_rules.h"

#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "flash/messages.h"
#include "flash/selection.h"
#include "flash/start_fail.h"
#include "source_assets/source_assets.h"

namespace flash {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "externalPrepared" as the job record keeps it: false unless a boolean.
bool external_prepared(const json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

// Targets are compared as JSON arrays, so the same two targets in another order count as a
// different start.
bool same_start(const json& record, const json& request) {
  const json& mode = common::arg(request, "mode");
  return common::arg(record, "artifactId") == common::arg(request, "id") &&
         common::arg(record, "port") == common::arg(request, "port") && mode.is_string() &&
         common::arg(record, "mode") == mode &&
         external_prepared(common::arg(record, "externalPrepared")) ==
             external_prepared(common::arg(request, "externalPrepared")) &&
         common::arg(record, "resourceTargets") == common::arg(request, "resourceTargets");
}

void check_resource_targets(const json& request) {
  // Only a missing key passes here; an explicit null is not an array and is refused.
  if (!request.contains("resourceTargets")) return;
  const json& targets = request["resourceTargets"];
  if (!targets.is_array()) fail(messages::kBadResourceTargets);
  for (const auto& target : targets) {
    if (target != "/sd/" && target != "/little_flash/") fail(messages::kBadResourceTargets);
  }
}

project::FileMap transfer_set(const fs::path& root, const json& request, const project::Source& source,
                              const json& manifest) {
  project::FileMap set = device_resources(request, source.resources);
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : set) total += bytes.size();
  constexpr std::string_view kPrefix = "resources/";
  for (const auto& [key, entry] : manifest.items()) {
    if (!key.starts_with(kPrefix)) continue;
    std::string path = key.substr(kPrefix.size());
    if (!resource_selected(request, path)) continue;
    // With 60,000,000 bytes already counted, an entry of 7,108,864 still fits and one of 7,108,865
    // is refused.
    auto size = common::non_negative_integer(common::arg(entry, "size"));
    if (!size) fail(messages::kBadResourceSize);
    // total never exceeds the limit here, so this cannot overflow.
    if (*size > kMaxSerialBytes - total) fail(messages::kTooManyResourceBytes);
    total += *size;
    // Checked before emplace, which would silently keep the earlier file, and before any bytes are
    // read.
    if (set.contains(path)) throw common::Error(fmt::format(fmt::runtime(messages::kDuplicateResource), key));
    set.emplace(std::move(path), source_assets::read_for_device(root, entry));
  }
  // Returning here lets a project with nothing to send start without the file service script.
  if (set.empty()) return set;
  if (!source.files.contains("studio_file_service.lua")) fail(messages::kNeedsFileService);
  for (const auto& [path, bytes] : set) {
    if (path.size() > kMaxDevicePathBytes) {
      throw common::Error(fmt::format(fmt::runtime(messages::kResourcePathTooLong), path));
    }
  }
  return set;
}

}  // namespace flash
