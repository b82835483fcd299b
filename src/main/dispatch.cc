/*
 * Routes a request path to its handler and wraps JSON results as replies: the two MCP paths are
 * matched whole, then the workspace prefix is cut off and the rest goes to the flash router or to
 * the operation table.
 */
#include <string_view>

#include "common/error.h"
#include "main/operations.h"

namespace service {
namespace {

constexpr std::string_view kWorkspacePrefix = "/api/source-workspace/";
// Every sub-path under it belongs to the flashing service's own router.
constexpr std::string_view kFlashPrefix = "flash/";

// Filled on the first call and only read afterwards, so concurrent requests can look rows up
// without a lock.
const OperationTable& operations() {
  static const OperationTable table = [] {
    OperationTable rows;
    add_project_operations(rows);
    add_resource_operations(rows);
    add_wdx_operations(rows);
    add_flash_operations(rows);
    add_preview_operations(rows);
    add_draft_operations(rows);
    return rows;
  }();
  return table;
}

[[noreturn]] void unknown() { throw common::Error("接口不存在。"); }

}  // namespace

http::Response ok(const common::json& value) { return http::json_reply(200, value); }

http::Response App::dispatch(std::string_view path, const common::json& body) {
  if (path == "/api/mcp/config") return ok(mcp_config(*this));
  if (path == "/api/mcp/call") return ok(mcp(body));
  if (!path.starts_with(kWorkspacePrefix)) unknown();
  std::string_view sub = path.substr(kWorkspacePrefix.size());
  // Tested before the table, so a row whose name began with "flash/" would never be reached;
  // "flash/x" arrives at the router as "x".
  if (sub.starts_with(kFlashPrefix)) {
    return ok(flash::Flash::dispatch(flash, root, sub.substr(kFlashPrefix.size()), body));
  }
  auto it = operations().find(sub);
  if (it == operations().end()) unknown();
  return it->second(*this, body);
}

}  // namespace service
