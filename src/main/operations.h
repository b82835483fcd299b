// The operation table behind App::dispatch: sub-paths under
// /api/source-workspace/ mapped to the service that performs them. Each
// subsystem contributes its rows from a file of its own (ops_*.cc).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/json.h"
#include "http/response.h"
#include "main/app.h"

namespace service {

// Runs on the blocking pool; throws common::Error for an operation failure.
using Operation = std::function<http::Response(App&, const common::json& body)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

// Rows of the project store: list, open, import, delete, archive.
void add_project_operations(OperationTable& table);

// Rows of the resource cache: resources/status, resources/attach,
// resources/export-sd.
void add_resource_operations(OperationTable& table);

// Rows of the serial-screen session: wdx/connect, wdx/send, wdx/read,
// wdx/close and wdx/capabilities.
void add_wdx_operations(OperationTable& table);

// Rows of the simulator preview: start, stop, status, click, drag,
// preview/wdx, preview/frame and preview/close.
void add_preview_operations(OperationTable& table);

// Rows of the flashing service: wdx/ports.
void add_flash_operations(OperationTable& table);

// Rows of the drafts store: draft/open, draft/archive, draft/resolve.
void add_draft_operations(OperationTable& table);

// The MCP client configuration: how an AI tool starts the bridge for
// this service (the running executable, "--mcp --port <main port>").
// Throws the system's error when the executable cannot be found, and a
// non-operation error (an abnormal end) when its path is not UTF-8.
common::json mcp_config(const App& app);

// A JSON reply with status 200.
http::Response ok(const common::json& value);

}  // namespace service
