// The small rules behind official firmware choices: how an official image
// name is read, which catalog entry is the one image for a firmware
// number, which entry matches an image the user chose for a script-only
// flash, the version floor of a full flash, the version order of the
// catalog and how a catalog path becomes a download path.
//
// Pure functions (no I/O), safe from any thread. Failures are
// common::Error values carrying the sentences of messages.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/regex.h"

namespace flash {

// The case-insensitive file-name pattern of the official images of
// `model`: group 1 the version text ("V1033"), group 2 its digits, group 3
// the firmware number. Vyx6000W names may carry the factory prefix of
// Vyx6101. The model is matched literally. Throws common::Error when the
// pattern cannot be built.
boost::regex standard_soc_pattern(std::string_view model);

// The one official image for a firmware number, chosen from the
// "candidates" of `options` (a recommendation or an options reply; reads
// "model", "requiredVersion", "deviceFirmwareNumber", "firmwareNumber"):
// the newest matching entry, a reference into `options`. Throws
// common::Error with "缺少固件编号。", one of the three "not found"
// sentences, or the ambiguity sentence when the newest two tie.
const nlohmann::json& unique_official_soc(const nlohmann::json& options);

// The first of the options' "candidates" that is the image `sha256`
// (ASCII case ignored) of the device's version ("requiredVersion") and,
// when reported, its firmware number. Throws common::Error with the
// mismatch sentence when none is, or the pattern's error.
const nlohmann::json& selected_script_soc(const nlohmann::json& options, std::string_view sha256);

// Removes, in place and in order, every element of `candidates` whose
// "version" does not read as a firmware version number of at least
// `floor`.
void keep_versions_from(nlohmann::json& candidates, std::uint64_t floor);

// The number a catalog entry ranks by: the digits after the first "V" or
// "v" of its "version"; 0 for no text, no match or an overflow.
std::uint64_t catalog_version_rank(const nlohmann::json& entry);

// Sorts `candidates` by catalog_version_rank, highest first; equal ranks
// keep their order.
void sort_by_version(nlohmann::json& candidates);

// A catalog path as the path part of its download address: each "/"-
// separated segment percent-encoded (every byte but ASCII letters and
// digits as %XX, upper-case hex), separators kept.
std::string download_path(std::string_view catalog_path);

// The context a failed single choice is given when the request named no
// image: for a script-only flash it names the options' model and version.
std::string single_choice_context(const nlohmann::json& options, bool script_mode);

// The mode a flash should take, from the device's version number, the
// latest image's, the device's firmware number against the module's,
// whether the device reports only the generic controller and whether an
// image was selected: "full" moves the device to the latest image,
// "script" keeps its firmware, null when it cannot be told.
nlohmann::json recommended_mode(std::optional<std::uint64_t> device, std::optional<std::uint64_t> latest,
                                const std::optional<std::string>& device_number, std::string_view module_number,
                                bool generic, bool selected);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// A version text read as a firmware version number: the text after its
// first (one-byte) character, an optional "+", then decimal digits that
// fit 64 bits. nullopt otherwise.
std::optional<std::uint64_t> version_text_number(std::string_view text);

}  // namespace flash
