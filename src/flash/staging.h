// The script files of a source flash, staged in the job directory: the
// project's files flattened for the device's script area, the extension
// libraries they need, the USB transport's kradb.lua rewrite and the
// generated transfer-credential file. Every file is created exclusively,
// so a name can never be written twice (a project's own
// studio_storage_key.lua is found that way).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "project/source.h"

namespace flash {

class Flash;

inline constexpr std::string_view kStorageKeyFile = "studio_storage_key.lua";

// Creates `path` (it must not exist) with `mode` and writes `bytes`.
// Throws common::Error with the system's message.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

struct StagedScripts {
  // {"modules": [...], "version": ...} when libraries were added.
  std::optional<nlohmann::json> libraries;
  // The project brings studio_usb_transport.lua and the port is native USB.
  bool usb_transport = false;
};

// Flattens `source.files`, adds the libraries they need (the pinned
// default-library snapshot, else the tool's `libs` directory) and writes
// every file into `staging`. With USB transport on, kradb.lua must be
// among them and gets the transport's opening line. Throws common::Error.
StagedScripts stage_scripts(Flash& service, const project::Source& source, const nlohmann::json& port_record,
                            const std::filesystem::path& staging);

// A fresh transfer credential (64 lower-case hex), written owner-only to
// `staging`/studio_storage_key.lua as `return "<credential>"` and a line
// feed; a project that brings that file fails the start.
std::string stage_credential(const std::filesystem::path& staging);

}  // namespace flash
