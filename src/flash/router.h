// The operation table behind flash::Flash::dispatch: operation names
// (matched exactly, case and all) mapped to the handlers that perform
// them. Each part of the flashing service contributes its rows from a
// file of its own through an add_*_routes function declared here and
// called once in router.cc, when the table is first used.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "flash/flash.h"

namespace flash {

// One operation: the shared service, the source-workspace directory the
// caller works in and the request object; throws common::Error.
using Route = std::function<nlohmann::json(const std::shared_ptr<Flash>& service,
                                           const std::filesystem::path& root, const nlohmann::json& body)>;
using RouteTable = std::map<std::string, Route, std::less<>>;

// job, ports, start, reboot and firmware-models (device_routes.cc).
void add_device_routes(RouteTable& rows);

// storage-plan and storage-space (storage_routes.cc).
void add_storage_routes(RouteTable& rows);
// log/connect, log/status, log/close (log_session.cc).
void add_log_routes(RouteTable& table);

// detect (firmware_detect.cc).
void add_detect_routes(RouteTable& table);

// official-firmware (official_options.cc).
void add_official_routes(RouteTable& table);

}  // namespace flash
