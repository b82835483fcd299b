/*
 * Registers the handlers that start, stop, query and drive a project's preview run. Most of them
 * fetch the run through lookup, which checks the id and the project first, and then work on the
 * returned shared_ptr with previews_lock already released. Start and close hold that lock across
 * their whole call into app.previews, so they cannot overlap each other or a lookup.
 */
#include <memory>
#include <mutex>

#include "common/error.h"
#include "drafts/read.h"
#include "main/json_flag.h"
#include "main/operations.h"
#include "preview/run.h"
#include "project/store.h"

namespace service {
namespace {

using common::arg;
using common::json;

// The current run of the body's project, or none; the previews lock is
// held for the lookup only.
std::shared_ptr<preview::Run> lookup(App& app, const json& body) {
  const json& id = arg(body, "id");
  if (!preview::is_token(id)) throw common::Error("项目编号无效。");
  project::project(app.root, id);
  std::lock_guard lock(app.previews_lock);
  return app.previews.get(id.get_ref<const std::string&>());
}

// A start from a draft needs that draft applied to this very project.
void check_draft(App& app, const json& body) {
  const json& draft_id = arg(body, "draftId");
  if (draft_id.is_null()) return;
  json draft = drafts::read(app.root, draft_id);
  const json& project = arg(draft, "project");
  // Both conditions must hold: a draft applied to project "a" is refused when the body's id is
  // "b".
  if (arg(draft, "status") != "applied" || arg(project, "id") != arg(body, "id")) {
    throw common::Error("请先应用此源码草稿。");
  }
}

// The current run of the body's project, which the operation needs.
std::shared_ptr<preview::Run> required(App& app, const json& body) {
  auto run = lookup(app, body);
  if (!run) throw common::Error("模拟器尚未运行。");
  return run;
}

}  // namespace

void add_preview_operations(OperationTable& table) {
  table["start"] = [](App& app, const json& body) {
    check_draft(app, body);
    // Taken after the draft check, so reading the draft does not hold up other preview operations.
    std::lock_guard lock(app.previews_lock);
    return ok(app.previews.start_with_harness(app.root, app.engine, app.libs, app.flash->cli, body, std::nullopt));
  };
  table["stop"] = [](App& app, const json& body) {
    if (auto run = lookup(app, body)) run->request_stop();
    return ok({{"ok", true}});
  };
  table["status"] = [](App& app, const json& body) {
    auto run = lookup(app, body);
    // Having no run is a normal answer here, not the error that required throws.
    if (!run) return ok({{"logs", json::array()}, {"phase", "idle"}, {"screen", json::object()}});
    return ok(run->status_with_frames(flag(arg(body, "screenshot"), true), flag(arg(body, "preferBinary"), false)));
  };
  // The lambda may keep the string_view by value because it points at a string literal, which
  // outlives the loop.
  for (std::string_view action : {"click", "drag"}) {
    table[std::string(action)] = [action](App& app, const json& body) {
      return ok(required(app, body)->pointer(action, body));
    };
  }
  table["preview/wdx"] = [](App& app, const json& body) { return ok(required(app, body)->wdx_input(body)); };
  table["preview/frame"] = [](App& app, const json& body) {
    auto run = lookup(app, body);
    // A runId left over from an earlier run gets an empty 204, so its caller never receives frames
    // of the current run.
    if (!run || arg(body, "runId") != run->run_id) return http::empty(204);
    auto record = run->frame(common::non_negative_integer(arg(body, "sequence")));
    return record ? http::reply(std::move(record)) : http::empty(204);
  };
  table["preview/close"] = [](App& app, const json& body) {
    std::lock_guard lock(app.previews_lock);
    return ok(app.previews.close(body));
  };
}

}  // namespace service
