// The device-helper API behind /api/flash/<operation>: the operation
// table device_route runs from, and the route itself over any table (the
// tests give it rows of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "main/app.h"
#include "main/routes.h"

namespace service {

// One call of an operation: its name, the origin's token (set for
// "capabilities" only) and the request body, a JSON object.
struct DeviceCall {
  std::string_view operation;
  std::string token;
  const common::json& body;
};

// Runs on the blocking pool; throws common::Error for an operation failure
// and anything else for an abnormal end.
using DeviceOperation = std::function<common::json(App&, const DeviceCall&)>;
using DeviceTable = std::map<std::string, DeviceOperation, std::less<>>;

// The service's operations.
const DeviceTable& device_operations();

// What the source operations hand their request to, with the workspace
// the project was imported into: the flash start and the official
// firmware choice. The tests record what they get.
struct SourceCalls {
  using Call = std::function<common::json(App&, const std::filesystem::path& workspace, const common::json& request)>;
  Call start;
  Call preflight;
};

// "verify/start", "source/start" or "source/preflight" with `body`.
common::json source_operation(App& app, std::string_view operation, const common::json& body,
                              const SourceCalls& calls);

// verify/start, source/start and source/preflight (device_source.cc).
void add_source_operations(DeviceTable& table);

// Rows from the files that build them: capabilities, prepare, jobs and
// the driver (device_design.cc).
void add_design_operations(DeviceTable& table);

// device_route over `table`.
http::asio::awaitable<http::Response> device_route_with(const DeviceTable& table, const RouteContext& context,
                                                        std::optional<std::uint16_t> tls_port,
                                                        std::size_t body_limit, http::Request& request);

}  // namespace service
