/*
 * Pins the built-in flashing profiles to a full copy of their expected JSON, so a change to any
 * value must be made here as well. It also checks the format tag, the integer type of a baud rate,
 * and that the raw text passes the stricter reader used for service input.
 */
#include "flash/profiles.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace {

TEST(BuiltinProfiles, HoldTheShippedValues) {
  auto expected = nlohmann::json::parse(R"({
    "format": "quelor-studio-flashing-v1",
    "defaultProfile": "vyx6207",
    "profiles": {"vyx6207": {
      "name": "Vyx6207", "firmwareId": "vyx6207-vyx5303-v1033-103", "protocol": "ccm4211",
      "frameworks": ["vyxui", "rexui"], "screen": {"w": 1024, "h": 600},
      "downloadBaudRate": 6000000,
      "serialDetection": {"baudRate": 6000000, "hardware": "Vyx5303_A10", "baseInfo": "Quelor_V1033_Vyx530X"},
      "serialStages": [{"id": "rom", "baudRate": 115200, "parity": "even"},
                       {"id": "ramrun", "baudRate": 1000000, "parity": "even"},
                       {"id": "download", "baudRate": 6000000, "parity": "none"}]}},
    "portDiscovery": {"pollIntervalMs": 1000, "recommendedBaudRate": 6000000, "expectedUsbVid": "1a86",
      "friendlyNames": ["USB-Enhanced-SERIAL CH343", "USB-HiSpeed-SERIAL-A CH347F"], "autoFlash": false}
  })");
  auto profiles = flash::parse_builtin_profiles();
  EXPECT_EQ(profiles, expected);
  EXPECT_EQ(profiles["format"], flash::kProfilesFormat);
  // Integers stay integers: comparisons with the firmware record are exact.
  EXPECT_TRUE(common::is_non_negative_integer(profiles["profiles"]["vyx6207"]["downloadBaudRate"]));
  // The text itself passes the service's JSON reader.
  EXPECT_TRUE(common::parse(flash::builtin_profiles_text()).has_value());
}

}  // namespace
