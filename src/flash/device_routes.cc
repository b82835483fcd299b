// Rows of the router that talk to the service or a device directly: the
// job record, the port list, a flash start, a device reboot and the
// catalog's models.
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "fetch/fetch.h"
#include "flash/cli_commands.h"
#include "flash/messages.h"
#include "flash/router.h"
#include "project/text.h"

namespace flash {
namespace {

using nlohmann::json;

// Restarts the device on the body's port, holding the device for the
// whole run; a native-USB device only through its SoC interface.
json reboot(Flash& service, const json& body) {
  LockFile lock = service.lock_device();
  json record = service.port(body);
  auto name = common::text(common::arg(record, "port_name"));
  if (!name) throw common::Error(std::string(messages::kRebootPortInvalid));
  if (project::text::ascii_lower(*name) == "auto") throw common::Error(std::string(messages::kRebootPortAuto));
  const json& role = common::arg(record, "nativeUsbRole");
  if (role.is_string() && role != "soc") throw common::Error(std::string(messages::kRebootNeedsSocPort));
  service.command(reboot_args(*name, role == "soc"), kRebootSeconds);
  return {{"port", *name}, {"sent", true}};
}

}  // namespace

void add_device_routes(RouteTable& rows) {
  rows["job"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json& body) {
    return service->job(body);
  };
  rows["ports"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json&) {
    json document = service->ports();
    document["deviceReboot"] = true;
    return document;
  };
  rows["start"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path& root, const json& body) {
    return service->start(root, body);
  };
  rows["reboot"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json& body) {
    return reboot(*service, body);
  };
  rows["firmware-models"] = [](const std::shared_ptr<Flash>& service, const std::filesystem::path&, const json&) {
    fetch::CurlClient client;
    auto catalog = service->catalog.load(service->state_dir, client);
    return json{{"models", catalog->names()}};
  };
}

}  // namespace flash
