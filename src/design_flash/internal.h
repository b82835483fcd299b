// Helpers shared by the files of the design_flash module; not part of its
// interface.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flash/flash.h"

namespace design_flash::internal {

// <state dir>/flash-artifacts.
std::filesystem::path artifacts_dir(const std::filesystem::path& state_dir);

// Whether the flashing profile fits the installed firmware record: its
// firmwareId, protocol and downloadBaudRate equal the record's id,
// platform and baudRate (JSON equality; missing members read as null).
bool fits_firmware(const nlohmann::json& profile, const nlohmann::json& firmware);

// Throws common::Error with `message`.
[[noreturn]] void fail(std::string_view message);

// The canonical form of `path`; a file-system error becomes common::Error
// with the system's message.
std::filesystem::path canonical(const std::filesystem::path& path);

// A design bundle read and checked against its board's profile and the
// installed firmware: the design document, the installed firmware and the
// file map of the manifest's files (name -> bytes).
struct Bundle {
  nlohmann::json design;
  flash::Flash::InstalledSoc installed;
  std::map<std::string, std::string> files;
};

// Decodes the request's "bundle" and checks it, in order: archive limits,
// entries, the design and its profile, the installed firmware, the flash
// manifest and its files, the code/ coverage and the start-up files.
Bundle read_bundle(const flash::Flash& flash, const nlohmann::json& bundle);

}  // namespace design_flash::internal
