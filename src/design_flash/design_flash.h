// Designer flash artifacts: a design bundle exported by the screen
// designer becomes a verified, content-addressed flash artifact under
// <state dir>/flash-artifacts/<id>/ (artifact.json, script.bin, staging/),
// which flash starts re-verify before anything reaches a device. Also the
// capabilities document the hosted page asks for, the driver status, and
// the flash starts that take a designer artifact as well as a project.
//
// Every function may run on any thread at any time; none keeps state
// between calls (preparation serialises only the repair of a damaged
// stored artifact, under a mutex of its own). Errors are common::Error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "default_libraries/release.h"
#include "lua_libraries/libraries.h"

namespace flash {
class Flash;
}

namespace design_flash {

// --- Capabilities and driver ----------------------------------------------

// The capabilities document: {available: true, ...} with the profiles that
// fit the installed firmware, or {available: false, error: "msg: causes"}.
// Never throws.
nlohmann::json capabilities(const flash::Flash& flash);

// {"installAvailable": false, "status": "unknown"}: no installation is
// ever offered on this platform.
nlohmann::json driver_status();

// Refuses every request (see driver_status); throws common::Error.
nlohmann::json install_driver(const flash::Flash& flash, const nlohmann::json& request);

// --- Artifacts ------------------------------------------------------------

// Turns {"bundle": base64 ZIP, "includedModules": null | [names]} into a
// stored artifact (or finds the stored one) and returns its public form.
nlohmann::json prepare(const flash::Flash& flash, const nlohmann::json& request);

// A stored artifact, re-verified: its full record and its directory.
struct Artifact {
  nlohmann::json record;
  std::filesystem::path dir;
};

// Loads the artifact `id` (a JSON value; 64 hex digits) and proves it
// unchanged: record, script image, staged files and installed firmware.
// Reads only; never repairs or removes anything.
Artifact get(const flash::Flash& flash, const nlohmann::json& id);

// Lower-case hex SHA-256 of `bytes`.
std::string hash(std::string_view bytes);

// The record every caller sees: without "scriptHash" and "fileHashes"
// (any other value unchanged). Named so because `public` is reserved.
nlohmann::json public_form(const nlohmann::json& record);

// The path as UTF-8 text; "烧录文件路径无效。" when it is not UTF-8.
std::string as_text(const std::filesystem::path& path);

// --- Flash starts ---------------------------------------------------------

// The start shared by AI tools, the device helper and acceptance: a
// request with "request_id", "project_id" or "artifact_id", optional
// "mode", "port", "port_identity", "verify_device", "recovery_session"
// (and "soc", "autoFirmware", "officialSocSha256" for a project) becomes
// a flash request handed to flash::Flash::start (project of `root`) or
// start_design. Throws common::Error.
nlohmann::json start_mcp(flash::Flash& flash, const std::filesystem::path& root, const nlohmann::json& request);

// The designer start: flashes the artifact "artifactId" ("script" mode:
// its script.bin; "full": its staging/) after verifying it again under
// the device-write lock, which passes to the job. Throws common::Error;
// every failure releases the lock.
nlohmann::json start_design(flash::Flash& flash, const nlohmann::json& request);

// --- Libraries ------------------------------------------------------------

// The extension libraries a design's file map needs, resolved strictly
// from the default-library snapshot, else from the tool's own library
// (each file checked against the manifest's size and digest), and added
// to `files`. `manifest` is the tool's resource manifest.
lua_libraries::Libraries libraries(const flash::Flash& flash, std::map<std::string, std::string>& files,
                                   const nlohmann::json& manifest, const nlohmann::json& included_modules,
                                   const std::optional<default_libraries::Snapshot>& snapshot);

}  // namespace design_flash
