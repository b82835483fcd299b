// The device-helper rows of the designer artifacts and the device
// abilities: capabilities, prepare, jobs and the driver.
#include <filesystem>
#include <system_error>

#include "common/constants.h"
#include "design_flash/design_flash.h"
#include "main/device_api.h"
#include "main/operations.h"

namespace service {
namespace {

using common::json;

// The flashing setup's document with what this service adds: who answers,
// the origin's token and the abilities of the service itself.
json capabilities(App& app, const std::string& token) {
  json document = design_flash::capabilities(*app.flash);
  std::error_code ignored;
  bool tool = std::filesystem::is_regular_file(app.flash->cli, ignored);
  document["service"] = "Quelor Studio Device Helper";
  document["helperVersion"] = common::kVersion;
  document["authToken"] = token;
  document["deviceVerification"] = true;
  document["sourceFlash"] = tool;
  document["sourceFlashPreflight"] = tool;
  document["deviceReboot"] = true;
  document["wdxSerial"] = true;
  document["wdxScreen"] = true;
  document["wdxMcpConfig"] = mcp_config(app);
  return document;
}

}  // namespace

void add_design_operations(DeviceTable& table) {
  table["capabilities"] = [](App& app, const DeviceCall& call) { return capabilities(app, call.token); };
  table["prepare"] = [](App& app, const DeviceCall& call) { return design_flash::prepare(*app.flash, call.body); };
  table["jobs"] = [](App& app, const DeviceCall& call) { return design_flash::start_design(*app.flash, call.body); };
  table["driver/status"] = [](App&, const DeviceCall&) { return design_flash::driver_status(); };
  table["driver/install"] = [](App& app, const DeviceCall& call) {
    return design_flash::install_driver(*app.flash, call.body);
  };
}

}  // namespace service
