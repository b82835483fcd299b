// Reading what a device reports about itself over the serial line, and
// comparing it with the built-in flashing profiles and the installed
// firmware. Pure functions over JSON values and texts, safe from any
// thread; the flashing service's probe and the official firmware options
// both use them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_catalog/catalog.h"

namespace flash {

// The hardware model of the first "+HW: <model>" line (trimmed; the tag
// in any case); nullopt when none. Throws common::Error
// "串口返回了多个硬件型号。" when a later line reports another model
// (ASCII case ignored).
std::optional<std::string> device_firmware_model(const std::vector<std::string>& lines);

// The number after the first character of `text` (which must be one
// byte), an optional "+" then decimal digits that fit 64 bits: "V1033"
// gives 1033. nullopt for anything else.
std::optional<std::uint64_t> firmware_version_number(std::string_view text);

// Whether a T6401 board reports only its generic controller: `board` is
// "t6401" or "vyx6401" or begins "t6401-" / "t6401_", and `model` is
// Vyx5301 or Vyx5301_A10 (ASCII case ignored throughout).
bool is_t6401_generic_report(const std::optional<std::string>& board, std::string_view model);

// The values of the profiles document's "profiles" object that carry a
// "serialDetection" object, in document order.
std::vector<nlohmann::json> probe_profiles(const nlohmann::json& profiles);

// Their "serialDetection" "baudRate" values that are non-negative
// integers, each once, ascending.
std::vector<std::uint64_t> probe_speeds(const nlohmann::json& profiles);

// What one probe's lines say, each line trimmed first.
struct ProbeReport {
  std::optional<std::string> model;  // device_firmware_model
  std::set<std::string> base_texts;  // third word of "BASEINFO: a b" lines
  std::set<std::string> numbers;     // first "firmware[<1-6 digits>]" of a line
  bool answered = false;             // at least one line
};
ProbeReport read_probe(const std::vector<std::string>& lines);

// The firmware number at the end of the installed image's name: the
// digits between the last "_" and ".soc" of the facts' "path", with an
// optional "+", fitting 32 bits; nullopt otherwise.
std::optional<std::uint32_t> installed_firmware_number(const nlohmann::json& facts);

// How many probe profiles match what the device reported at `baud`:
// the profile's speed, its "firmwareId" equal to the facts' "id", the
// reported model equal to its "hardware" (ASCII case ignored) or of the
// same catalog module, exactly one base text equal to its "baseInfo", and
// every reported number equal to the installed one.
std::size_t count_matches(const nlohmann::json& profiles, const nlohmann::json& facts,
                          const firmware_catalog::FirmwareCatalog& catalog, std::uint64_t baud,
                          const ProbeReport& report);

}  // namespace flash
