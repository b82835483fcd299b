// flash::Flash::start: a flash request for a stored source project
// becomes a running job. The request is checked, the project read, the
// device resources that go over the serial line chosen, the firmware
// image decided and proved, the device locked, the scripts staged in a
// job directory and everything handed to launch.
//
// The lock (LockFile) and the job directory (TempDir) are owned values
// that pass into launch: any earlier return or throw drops them, which
// releases the device and removes the directory.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/random.h"
#include "common/text.h"
#include "flash/flash.h"
#include "flash/messages.h"
#include "flash/selection.h"
#include "flash/staging.h"
#include "flash/start_fail.h"
#include "flash/start_rules.h"
#include "project/import.h"
#include "project/store.h"
#include "project/text.h"
#include "source_assets/source_assets.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxSocBytes = 24'117'248;

bool is_true(const json& value) { return value == json(true); }

// The job this request id started before, when the parameters agree;
// nullopt for none; "烧录请求与此前参数不一致。" when they differ.
std::optional<json> repeated_start(Flash& service, const json& request) {
  json record;
  try {
    record = service.job(request);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (!same_start(record, request)) fail(messages::kRequestMismatch);
  return record;
}

// Whether the tool's resource directory holds a usable installed image.
bool has_installed_image(const Flash& service) {
  try {
    service.installed_soc();
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

// What the firmware decision of a start settled before the lock.
struct FirmwareChoice {
  std::optional<fs::path> chosen;             // a recovery or official image
  bool from_recovery = false;                 // `chosen` is the recovery image
  std::optional<std::string> required_version;  // the device's, in "script" mode with "soc"
};

// The job directory "source-flash-XXXXXX" in the state directory, owner
// only (it will hold the transfer credential), with its "staging".
TempDir make_job_directory(const fs::path& state_dir) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = state_dir / ("source-flash-" + common::random_alnum(6));
    if (::mkdir(path.c_str(), 0700) == 0) {
      TempDir dir(path);
      fs::create_directory(path / "staging");
      return dir;
    }
    if (errno != EEXIST || attempt >= 16) common::throw_system(errno);
  }
}

}  // namespace

json Flash::start(const fs::path& root, const json& request) {
  // The request itself, and a start made before.
  if (!common::is_uuid_text(common::text(common::arg(request, "requestId")).value_or(""))) {
    fail(messages::kBadRequestId);
  }
  const json& mode_value = common::arg(request, "mode");
  if ((mode_value != "full" && mode_value != "script") || !is_true(common::arg(request, "confirmedFirmware"))) {
    fail(messages::kConfirmFirmware);
  }
  const bool script_mode = mode_value == "script";
  if (auto earlier = repeated_start(*this, request)) return *earlier;

  // The project and the resources that go over the line.
  json record = project::read_project(root, common::arg(request, "id"));
  project::Source source = project::unpack(project::archive(root, common::arg(request, "id")));
  json manifest = source_assets::manifest(root, common::arg(request, "id"));
  if (is_true(common::arg(request, "externalPrepared")) &&
      has_external_flash_resources(source.resources, manifest) && !source.files.contains("studio_sd_import.lua")) {
    fail(messages::kNeedsSdImport);
  }
  if (!source.targets.empty()) fail(messages::kUndecidedTargets);
  const bool has_resources = has_device_resources(source.resources, manifest);
  check_resource_targets(request);
  project::FileMap resources = transfer_set(root, request, source, manifest);

  // The firmware, decided on a working copy of the request.
  json work = request;
  FirmwareChoice firmware;
  const json& soc = common::arg(request, "soc");
  if (!soc.is_null()) {
    if (script_mode) {
      json options = official_soc_options(root, request, true);
      firmware.required_version = common::text(common::arg(options, "requiredVersion"));
      if (!firmware.required_version) fail(messages::kStartNoDeviceVersion);
    }
  } else if (!common::arg(request, "detectedFirmware").is_null()) {
    // The detection is checked under the lock.
  } else if (source.firmware && !is_true(common::arg(request, "autoFirmware"))) {
    // The project's own image.
  } else {
    auto board = project_board(record);
    const json& profile = board ? common::arg(common::arg(profiles, "profiles"), project::text::ascii_lower(*board))
                                : json(nullptr);
    bool detectable = !board || common::arg(profile, "serialDetection").is_object();
    if (auto recovery = recovery_soc(request)) {
      firmware.chosen = *recovery;
      firmware.from_recovery = true;
    } else {
      bool matched = false;
      if (script_mode && detectable && !is_true(common::arg(request, "autoFirmware")) && has_installed_image(*this)) {
        json probe = detect(request);
        if (common::arg(probe, "state") == "matched") {
          work["detectedFirmware"] = common::arg(probe, "token");
          matched = true;
        }
      }
      if (!matched) firmware.chosen = official_source_soc(root, request);
    }
  }

  // The device, the port and the job directory.
  LockFile lock = lock_device();
  if (firmware.from_recovery && recovery_soc(request) != firmware.chosen) fail(messages::kRecoveryChanged);
  if (auto earlier = repeated_start(*this, work)) return *earlier;
  json port_record = port(work);
  TempDir job_dir = make_job_directory(state_dir);
  const fs::path staging = job_dir.path() / "staging";

  // The image and its facts.
  fs::path image = job_dir.path() / "firmware.soc";
  if (firmware.chosen) {
    image = *firmware.chosen;
  } else if (!soc.is_null()) {
    write_new_file(image, project::decode(soc, kMaxSocBytes), 0600);
  } else if (const json& token = common::arg(work, "detectedFirmware"); !token.is_null()) {
    bool valid;
    {
      auto s = state.lock();
      valid = s->detection && token == s->detection->token && common::arg(port_record, "identity") == s->detection->identity &&
              s->detection->expiry > std::chrono::steady_clock::now();
    }
    if (!valid) fail(messages::kDetectionStale);
    image = installed_soc().image;
  } else if (source.firmware) {
    write_new_file(image, *source.firmware, 0600);
  }
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) fail(messages::kNoImage);
  if (common::lossy_utf8(image.native()) != image.native()) fail(messages::kImagePathInvalid);
  json facts = command(soc_info_args(image), kSocInfoAtFlashStartSeconds);
  auto chip = common::text(common::arg(common::arg(facts, "chip"), "type"));
  if (!chip || common::trim(*chip).empty()) fail(messages::kImageWithoutChip);
  if (firmware.required_version) {
    auto version = common::text(common::arg(common::arg(facts, "rom"), "version-bsp"));
    if (!version) fail(messages::kImageWithoutVersion);
    if (project::text::ascii_lower(*version) != project::text::ascii_lower(*firmware.required_version)) {
      throw common::Error(
          fmt::format(fmt::runtime(messages::kImageVersionDiffers), *version, *firmware.required_version));
    }
  }

  // The script files, the libraries and the transfer credential.
  StagedScripts staged = stage_scripts(*this, source, port_record, staging);
  if (staged.libraries) work["defaultLibraries"] = *staged.libraries;
  work["usbResourceTransport"] = staged.usb_transport;
  std::optional<std::string> credential;
  if (source.files.contains("studio_file_service.lua") && has_resources) {
    credential = stage_credential(staging);
  }

  // The port once more, and the job.
  port(work);
  LaunchRequest launch_request{work,
                               common::arg(record, "name"),
                               std::move(lock),
                               image,
                               std::move(facts),
                               {ScriptPayload::kDirectory, staging},
                               std::move(job_dir),
                               std::nullopt};
  if (credential && !resources.empty()) {
    launch_request.resources = DeviceResources{std::move(resources), std::move(*credential)};
  }
  return launch(std::move(launch_request));
}

}  // namespace flash
