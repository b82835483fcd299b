// Rows of the router about a project's resources on a device: how much
// room they need (storage-plan) and how much the device has left
// (storage-space). Both read the stored project afresh on every call.
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "device_files/device_files.h"
#include "flash/messages.h"
#include "flash/router.h"
#include "flash/selection.h"
#include "project/flatten.h"
#include "project/import.h"
#include "project/store.h"
#include "source_assets/source_assets.h"

namespace flash {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// At most this much goes over the serial line in one job.
constexpr std::uint64_t kMaxDirectUploadBytes = 67'108'864;

// A stored project as a flash sees it: the unpacked archive and the
// resource manifest.
struct StoredProject {
  project::Source source;
  json manifest;
};

// Unpacks the archive before reading the manifest; an exception from either step leaves no
// half-filled value with the caller.
StoredProject read_stored(const fs::path& root, const json& id) {
  StoredProject stored{project::unpack(project::archive(root, id)), nullptr};
  stored.manifest = source_assets::manifest(root, id);
  return stored;
}

// Works from stored data alone, so it needs no port, lock or credential.
json storage_plan(const fs::path& root, const json& body) {
  const json& id = common::arg(body, "id");
  StoredProject stored = read_stored(root, id);
  const project::Source& source = stored.source;

  // Sizes are taken after flattening, so the file count and byte sum describe the flattened set
  // and not the project's folder layout.
  project::FileMap files = storage_plan_files(source);
  project::FlatFiles flat = project::flatten(files);
  std::uint64_t script_bytes = 0;
  for (const auto& [name, bytes] : flat) script_bytes += bytes.size();
  json targets = json::array();
  // This row is added even when there are no scripts, and the support check below relies on it
  // being there.
  targets.push_back({{"path", "/luadb/"}, {"files", flat.size()}, {"requiredBytes", script_bytes}});
  for (const auto& usage : storage_usage(source.resources, stored.manifest)) {
    // The limit is applied to each area by itself: 67,108,864 bytes still gives directUpload true,
    // one byte more gives false.
    targets.push_back({{"path", "/" + usage.target},
                       {"files", usage.files},
                       {"requiredBytes", usage.bytes},
                       {"directUpload", usage.bytes <= kMaxDirectUploadBytes}});
  }
  // Stays an empty object when no path awaits a choice of target; one entry is enough to make the
  // plan unsupported.
  json unresolved = json::object();
  for (const auto& [path, candidates] : source.targets) unresolved[path] = candidates;

  // The import script matters only when there are external flash resources; without them this is
  // true. Flash::start applies the same condition to a request with externalPrepared set.
  bool sd_prepared = !has_external_flash_resources(source.resources, stored.manifest) ||
                     source.files.contains("studio_sd_import.lua");
  // A size of 1 means only the /luadb/ row exists, so no file service is needed. With an /sd/ row
  // the size is 2 and studio_file_service.lua must be in the project.
  bool supported = unresolved.empty() &&
                   (targets.size() == 1 || source.files.contains("studio_file_service.lua"));
  return {{"targets", targets},
          {"unresolved", unresolved},
          {"sdPreparedSupported", sd_prepared},
          {"supported", supported}};
}

// Asks the running file service on the device, so it depends on a credential that
// transfer_resources stored earlier for this project and device. The lock is held until return,
// which keeps other lock holders off the device during the queries.
json storage_space(Flash& service, const fs::path& root, const json& body) {
  const std::string id = project::id(common::arg(body, "id"));
  StoredProject stored = read_stored(root, id);

  // The result is dropped: this call lets a bad port fail before the lock is taken. The lookup
  // repeated under the lock supplies the record used from here on.
  service.port(body);
  LockFile lock = service.lock_device();
  json record = service.port(body);
  json transfer_port = record;
  // A native USB device may serve files on another port than the one requested, so name, baud rate
  // and identity below all come from transfer_port. The lookup is made once, without the waiting
  // that a job does.
  if (common::arg(record, "nativeUsbRole").is_string()) {
    bool user = stored.source.files.contains("studio_usb_transport.lua");
    auto found = service.native_resource_port(record, user);
    if (!found) throw common::Error(std::string(messages::kNoResourcePort));
    transfer_port = std::move(*found);
  }
  auto identity = common::text(common::arg(transfer_port, "identity"));
  if (!identity) throw common::Error(std::string(messages::kIdentityInvalid));
  std::optional<std::string> credential;
  {
    // The key pairs project id and port identity, as in transfer_resources. The credential is
    // copied out so that the state mutex is released before the device is contacted.
    auto state = service.state.lock();
    auto found = state->credentials.find({id, *identity});
    if (found != state->credentials.end()) credential = found->second;
  }
  if (!credential) throw common::Error(std::string(messages::kNoCredential));

  auto files = device_files::DeviceFiles::connect(common::text(common::arg(transfer_port, "port_name")).value_or(""),
                                                  transfer_baud_rate(transfer_port), *credential);
  json targets = json::object();
  // Whole literals: GCC 12 at -O3 takes "/" + std::string for an overflow.
  static constexpr std::string_view kAreas[][3] = {{"sd/", "/sd", "/sd/"},
                                                   {"little_flash/", "/little_flash", "/little_flash/"}};
  for (const auto& [prefix, path, key] : kAreas) {
    // Areas the project has no resources for are not queried, so the answer may be an empty
    // object.
    if (!has_device_resources(stored.source.resources, stored.manifest, std::string(prefix))) continue;
    try {
      // Each area has its own try, so a failure on /sd still lets /little_flash be reported.
      device_files::Space space = files.space(std::string(path));
      targets[std::string(key)] = {{"usedBytes", space.used}, {"remainingBytes", space.remaining}};
    } catch (const common::Error&) {
      // An area the device cannot report is left out.
    }
  }
  return {{"targets", targets}};
}

}  // namespace

// The storage-plan row ignores the service; storage-space dereferences it and needs a non-null
// pointer.
void add_storage_routes(RouteTable& rows) {
  rows["storage-plan"] = [](const std::shared_ptr<Flash>&, const fs::path& root, const json& body) {
    return storage_plan(root, body);
  };
  rows["storage-space"] = [](const std::shared_ptr<Flash>& service, const fs::path& root, const json& body) {
    return storage_space(*service, root, body);
  };
}

}  // namespace flash
