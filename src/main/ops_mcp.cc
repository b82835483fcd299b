// The MCP operations: what /api/mcp/call runs for each tool the MCP
// bridge forwards, and the configuration that tells AI tools how to
// start the bridge.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "drafts/drafts.h"
#include "drafts/read.h"
#include "main/operations.h"
#include "main/paths.h"
#include "project/store.h"
#include "wdx/protocol.h"

namespace service {
namespace {

using common::arg;
using common::json;

// Runs on the blocking pool; `arguments` may be any JSON value (a missing
// key or a non-object reads as null).
using McpOperation = std::function<json(App&, const json& arguments)>;
using McpTable = std::map<std::string, McpOperation, std::less<>>;

// The link that opens the local workspace page on a submitted draft.
// Always the main port over HTTP, whichever listener the call came in on.
std::string review_url(const App& app, const json& draft) {
  return fmt::format("http://127.0.0.1:{}/web/source-workspace.html?draft={}", app.port,
                     project::id(arg(draft, "id")));
}

McpOperation wdx_action(std::string_view action) {
  return [action](App& app, const json& arguments) { return app.wdx.dispatch(*app.flash, action, arguments); };
}

const McpTable& operations() {
  static const McpTable table = [] {
    McpTable rows;
    rows["list_source_projects"] = [](App& app, const json&) { return project::list(app.root); };
    rows["get_wdx_protocol"] = [](App&, const json&) {
      return json{{"markdown", std::string(wdx::protocol::markdown())}};
    };
    rows["submit_source_draft"] = [](App& app, const json& arguments) {
      json draft = drafts::submit(app.root, arguments);
      draft["reviewUrl"] = review_url(app, draft);
      return draft;
    };
    rows["get_source_draft"] = [](App& app, const json& arguments) {
      return drafts::read(app.root, arg(arguments, "draft_id"));
    };
    rows["list_flash_ports"] = [](App& app, const json&) { return app.flash->ports(); };
    rows["wdx_read_frames"] = wdx_action("read");
    rows["wdx_send_frame"] = wdx_action("send");
    rows["get_flash_job"] = [](App& app, const json& arguments) {
      return app.flash->job({{"jobId", arg(arguments, "job_id")}, {"requestId", arg(arguments, "request_id")}});
    };
    rows["submit_wdx_acceptance"] = [](App& app, const json& arguments) {
      return app.acceptance->submit(arguments, app.flash);  // the stages use the flashing tool
    };
    rows["get_wdx_acceptance"] = [](App& app, const json& arguments) {
      return app.acceptance->read(arg(arguments, "run_id"));
    };
    return rows;
  }();
  return table;
}

}  // namespace

json mcp_config(const App& app) {
  std::string command = executable_path().string();
  // The document is JSON text: a path that is not UTF-8 cannot be named
  // in it, and this is no fault of the request.
  if (common::invalid_utf8_at(command)) throw std::runtime_error("executable path is not UTF-8");
  json server = {{"args", {"--mcp", "--port", std::to_string(app.port)}}, {"command", command}};
  return {{"mcpServers", {{"quelorstudio", server}}}};
}

json App::mcp(const json& body) {
  auto name = common::text(arg(body, "operation"));
  auto it = name ? operations().find(*name) : operations().end();
  if (it == operations().end()) throw common::Error("未知源码 MCP 操作。");
  return it->second(*this, arg(body, "arguments"));
}

}  // namespace service
