/*
 * Holds the flashing profiles as compiled-in JSON text and hands them out raw or parsed, with a
 * new parse on each call.
 */
#include "flash/profiles.h"

#include "common/error.h"
#include "common/json.h"

namespace flash {
namespace {

// defaultProfile must name a key under "profiles", because port_settings follows it to
// downloadBaudRate. expectedUsbVid has to stay lower-case without "0x", since it is compared
// unchanged with a normalised vendor id.
constexpr std::string_view kProfiles = R"json({
  "format": "quelor-studio-flashing-v1",
  "defaultProfile": "vyx6207",
  "profiles": {
    "vyx6207": {
      "name": "Vyx6207",
      "firmwareId": "vyx6207-vyx5303-v1033-103",
      "protocol": "ccm4211",
      "frameworks": ["vyxui", "rexui"],
      "screen": {"w": 1024, "h": 600},
      "downloadBaudRate": 6000000,
      "serialDetection": {
        "baudRate": 6000000,
        "hardware": "Vyx5303_A10",
        "baseInfo": "Quelor_V1033_Vyx530X"
      },
      "serialStages": [
        {"id": "rom", "baudRate": 115200, "parity": "even"},
        {"id": "ramrun", "baudRate": 1000000, "parity": "even"},
        {"id": "download", "baudRate": 6000000, "parity": "none"}
      ]
    }
  },
  "portDiscovery": {
    "pollIntervalMs": 1000,
    "recommendedBaudRate": 6000000,
    "expectedUsbVid": "1a86",
    "friendlyNames": ["USB-Enhanced-SERIAL CH343", "USB-HiSpeed-SERIAL-A CH347F"],
    "autoFlash": false
  }
})json";

}  // namespace

std::string_view builtin_profiles_text() { return kProfiles; }

nlohmann::json parse_builtin_profiles() {
  auto parsed = common::parse(kProfiles);
  if (!parsed) throw common::Error("烧录配置无效。");
  return *parsed;
}

}  // namespace flash
