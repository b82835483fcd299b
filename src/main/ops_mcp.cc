// The MCP operations: what /api/mcp/call runs for each tool the MCP
// bridge forwards, and the configuration that tells AI tools how to
// start the bridge.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/text.h"
#include "design_flash/design_flash.h"
#include "drafts/drafts.h"
#include "drafts/read.h"
#include "main/json_flag.h"
#include "main/operations.h"
#include "main/paths.h"
#include "preview/run.h"
#include "preview/verify.h"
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

// The run status of the MCP operations when there is no run to report.
json idle_status() { return {{"logs", json::array()}, {"phase", "idle"}, {"runId", nullptr}}; }

// The checked "project_id" of a stored project.
std::string stored_project(App& app, const json& arguments) {
  std::string id = project::id(arg(arguments, "project_id"));
  project::project(app.root, id);
  return id;
}

json project_run_status(App& app, const json& arguments) {
  std::string id = stored_project(app, arguments);
  // The status (and a screenshot) is taken with the previews lock held.
  std::lock_guard lock(app.previews_lock);
  auto run = app.previews.get(id);
  if (!run) return idle_status();
  return run->status_with_frames(flag(arg(arguments, "screenshot"), false), false);
}

// Starts the project (or takes its run over) and watches it for up to
// "wait_ms" (default 2,500) while it is packing or running.
json run_project(App& app, const json& arguments) {
  std::string id = stored_project(app, arguments);
  const json& wait = arg(arguments, "wait_ms");
  std::uint64_t wait_ms = 2500;
  if (!wait.is_null()) {
    auto value = common::non_negative_integer(wait);
    if (!value || *value > 8000) throw common::Error("wait_ms 需要 0–8000 毫秒的整数。");
    wait_ms = *value;
  }
  json started;
  {
    std::lock_guard lock(app.previews_lock);
    started = app.previews.start_with_harness(app.root, app.engine, app.libs, app.flash->cli, {{"id", id}},
                                              std::nullopt);
  }
  std::shared_ptr<preview::Run> run;
  {
    std::lock_guard lock(app.previews_lock);
    run = app.previews.get(id);
  }
  if (!run || json(run->run_id) != arg(started, "runId")) throw common::Error("模拟器已切换。");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (run->active() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return run->status_with_frames(flag(arg(arguments, "screenshot"), false), false);
}

// The current run of an applied draft's project when it was started for
// that draft; none otherwise.
std::shared_ptr<preview::Run> applied_draft_run(App& app, const json& arguments) {
  const json& draft_id = arg(arguments, "draft_id");
  project::id(draft_id);  // "项目编号无效。" before the database is opened
  json draft = drafts::read(app.root, draft_id);
  std::string project_id = project::id(arg(arg(draft, "project"), "id"));
  std::lock_guard lock(app.previews_lock);
  auto run = app.previews.get(project_id);
  if (!run || arg(draft, "status") != "applied" || !run->draft_id || json(*run->draft_id) != draft_id) {
    return nullptr;
  }
  return run;
}

json draft_run_status(App& app, const json& arguments) {
  auto run = applied_draft_run(app, arguments);
  if (!run) return idle_status();
  json status = run->status_with_frames(flag(arg(arguments, "screenshot"), true), false);
  status["state"] = preview::observed_state(arg(status, "logs"));
  return status;
}

// Scripted checks on the run of an applied draft, named by its "run_id".
json verify_draft_run(App& app, const json& arguments) {
  auto run = applied_draft_run(app, arguments);
  const json& run_id = arg(arguments, "run_id");
  if (!run || !run_id.is_string() || run_id.get_ref<const std::string&>() != run->run_id) {
    throw common::Error("找不到该草稿的模拟器实例。");
  }
  return preview::verify(*run, arg(arguments, "steps"));
}

McpOperation mcp_wdx_action(std::string_view action) {
  return [action](App& app, const json& arguments) { return app.wdx.dispatch(*app.flash, action, arguments); };
}

const McpTable& mcp_operations() {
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
    rows["run_source_project"] = run_project;
    rows["get_source_project_run"] = project_run_status;
    rows["get_source_run"] = draft_run_status;
    rows["verify_source_interactions"] = verify_draft_run;
    rows["list_flash_ports"] = [](App& app, const json&) { return app.flash->ports(); };
    rows["wdx_read_frames"] = mcp_wdx_action("read");
    rows["wdx_send_frame"] = mcp_wdx_action("send");
    rows["get_flash_job"] = [](App& app, const json& arguments) {
      return app.flash->job({{"jobId", arg(arguments, "job_id")}, {"requestId", arg(arguments, "request_id")}});
    };
    rows["prepare_design_flash"] = [](App& app, const json& arguments) {
      return design_flash::prepare(
          *app.flash, {{"bundle", arg(arguments, "bundle")}, {"includedModules", arg(arguments, "included_modules")}});
    };
    rows["start_project_flash"] = [](App& app, const json& arguments) {
      return design_flash::start_mcp(*app.flash, app.root, arguments);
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
  auto it = name ? mcp_operations().find(*name) : mcp_operations().end();
  if (it == mcp_operations().end()) throw common::Error("未知源码 MCP 操作。");
  return it->second(*this, arg(body, "arguments"));
}

}  // namespace service
