// The capabilities document of designer flashing and the USB-serial
// driver operations.
#include <exception>
#include <filesystem>

#include "common/error.h"
#include "common/json.h"
#include "design_flash/design_flash.h"
#include "design_flash/internal.h"
#include "flash/flash.h"

namespace design_flash {
namespace {

using common::arg;
using nlohmann::json;

// Shared by both refusals in install_driver, so an unconfirmed request and a confirmed one get the
// same text.
constexpr std::string_view kDriverRefused = "请确认安装驱动，并连接缺少驱动的 WCH 设备。";

json firmware_summary(const json& firmware) {
  json out = json::object();
  // A member missing from the record still gets its key here, with null as the value.
  for (const char* key : {"baudRate", "capacityBytes", "id", "name", "version"}) out[key] = arg(firmware, key);
  return out;
}

// Builds the positive answer or throws: an invalid profile table, no fitting profile or a missing
// CLI each end in an exception, which capabilities turns into the negative document.
json available(const flash::Flash& flash) {
  flash::Flash::InstalledSoc installed = flash.installed_soc();
  json manifest = flash.manifest();
  const json& profiles = arg(flash.profiles, "profiles");
  if (!profiles.is_object()) internal::fail("烧录配置无效。");
  json fitting = json::object();
  for (const auto& [board, profile] : profiles.items()) {
    if (internal::fits_firmware(profile, installed.facts)) fitting[board] = profile;
  }
  if (fitting.empty()) internal::fail("设备助手固件与型号的烧录配置不匹配。");
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined also counts as missing, so the
  // caller gets this message and not a filesystem exception.
  if (!std::filesystem::is_regular_file(flash.cli, ec)) internal::fail("缺少 quelor-cli。");
  return {{"activeJobId", nullptr},
          {"available", true},
          {"backgroundAssets", true},
          {"baudRate", arg(installed.facts, "baudRate")},
          {"driver", {{"installAvailable", false}}},
          {"firmware", firmware_summary(installed.facts)},
          {"library", arg(arg(manifest, "library"), "name")},
          {"profiles", std::move(fitting)},
          {"version", "1.0.0"}};
}

}  // namespace

json capabilities(const flash::Flash& flash) {
  try {
    return available(flash);
  } catch (...) {
    return {{"available", false}, {"error", common::describe(std::current_exception())}};
  }
}

json driver_status() { return {{"installAvailable", false}, {"status", "unknown"}}; }

json install_driver(const flash::Flash&, const json& request) {
  // The comparison is strict on type: the text "true" or the number 1 is refused just like a
  // missing member.
  if (arg(request, "confirmed") != json(true)) internal::fail(kDriverRefused);
  // A confirmed request ends here, since driver_status reports installAvailable as false.
  if (arg(driver_status(), "installAvailable") != json(true)) internal::fail(kDriverRefused);
  return driver_status();  // never reached on this platform
}

}  // namespace design_flash
