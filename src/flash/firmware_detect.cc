// flash::Flash: the installed firmware image, the probe of a device's
// firmware and the detect operation with its row of the router.
#include <fstream>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "common/sha256.h"
#include "firmware_catalog/catalog.h"
#include "flash/identify.h"
#include "flash/messages.h"
#include "flash/router.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kManifestName = "manifest.json";

}  // namespace

// A parse failure is rethrown as common::Error, so callers meet one error type for bad JSON; an
// error from reading the file passes through unchanged.
json Flash::manifest() const {
  std::string bytes = common::read_file(cli_resources / kManifestName);
  try {
    return json::parse(bytes);
  } catch (const json::exception& e) {
    throw common::Error(e.what());
  }
}

Flash::InstalledSoc Flash::installed_soc() const {
  json facts = common::arg(manifest(), "firmware");
  auto relative = common::text(common::arg(facts, "path"));
  if (!relative) throw common::Error(std::string(messages::kFirmwareMissing));
  fs::path image = common::resolved(cli_resources / *relative);
  // Both paths are resolved before they are compared, so a manifest path that climbs out with ".."
  // is refused before the file is hashed.
  if (!common::is_within(image, common::resolved(cli_resources))) throw common::Error(std::string(messages::kImagePathInvalid));
  // The digest is wrapped in json so that a manifest value that is not a string compares unequal
  // and is refused like a wrong digest.
  if (json(common::file_sha256(image)) != common::arg(facts, "sha256")) {
    throw common::Error(std::string(messages::kFirmwareChecksum));
  }
  return {image, facts};
}

// Matches are summed over all speeds and only a sum of exactly 1 counts as "matched". One match at
// each of two speeds gives 2, which is reported as "unmatched" when any report answered.
std::string Flash::probe_bundled_firmware(const json& record, const json& facts) const {
  auto catalog = firmware_catalog::FirmwareCatalog::parse(firmware_catalog::builtin_document());
  std::string port = common::text(common::arg(record, "port_name")).value_or("");
  bool answered = false;
  std::size_t matches = 0;
  // Every speed is asked, so a second match elsewhere makes it ambiguous.
  for (std::uint64_t baud : probe_speeds(profiles)) {
    ProbeReport report = read_probe(probe_messages(port, baud, true));
    answered = answered || report.answered;
    matches += count_matches(profiles, facts, catalog, baud, report);
  }
  if (matches == 1) return "matched";
  return answered ? "unmatched" : "no_response";
}

json Flash::detect(const json& request) {
  LockFile device = lock_device();
  json record = port(request);
  // The old detection goes before the probe, so an early return or an exception leaves no earlier
  // token valid. The temporary guard frees the mutex at the end of this statement, as port() below
  // takes it again.
  state.lock()->detection.reset();
  if (common::arg(record, "recommended") != json(true)) return {{"state", "unsupported"}};
  InstalledSoc installed = installed_soc();
  std::string result = probe_bundled_firmware(record, installed.facts);
  // The port is looked up a second time because the device may have been unplugged or swapped
  // during the probe; port() then throws. The token is bound to the identity in this later record.
  json again = port(request);
  if (result != "matched") return {{"state", result}};

  std::string token = common::uuid_v4_plain();
  {
    // The block ends the guard before the reply is built, which needs no shared state.
    auto s = state.lock();
    s->detection = Detection{token, common::text(common::arg(again, "identity")).value_or(""),
                             std::chrono::steady_clock::now() + options_.timing.detection_lifetime};
  }
  return {{"state", "matched"},
          {"token", token},
          {"name", common::arg(installed.facts, "name")},
          {"baudRate", common::arg(installed.facts, "baudRate")}};
}

void add_detect_routes(RouteTable& table) {
  table["detect"] = [](const std::shared_ptr<Flash>& service, const fs::path&, const json& body) {
    return service->detect(body);
  };
}

}  // namespace flash
