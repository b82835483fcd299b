#include <filesystem>
#include <mutex>

#include "common/error.h"
#include "drafts/delete_applied.h"
#include "main/operations.h"
#include "project/aside.h"
#include "project/import.h"
#include "project/store.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using common::arg;
using common::json;

// Takes the project out of the workspace in one rename, deletes its
// applied drafts, then removes it; when the drafts cannot be deleted, the
// project comes back and the error is answered. A crash in between is
// settled by the next start (service::remove_leftovers): the project comes
// back while its applied drafts are there. Caller holds the workspace
// write lock.
json delete_project(App& app, const json& body) {
  std::string id = project::id(arg(body, "id"));
  project::project(app.root, id);
  fs::path aside;
  {
    // The run is stopped and joined, and the project taken away, under one
    // hold of the lock: a start waiting for it finds no project.
    std::lock_guard previews(app.previews_lock);
    app.previews.remove(id);
    aside = project::set_aside(app.root, id);
  }
  try {
    drafts::delete_applied(app.root, id);
  } catch (...) {
    try {
      project::restore(aside, app.root, id);
    } catch (...) {
      // Kept aside with its drafts: the next start puts it back.
    }
    throw;
  }
  project::remove_tree(aside);
  return {{"ok", true}};
}

}  // namespace

void add_project_operations(OperationTable& table) {
  table["list"] = [](App& app, const json&) { return ok(project::list(app.root)); };
  table["open"] = [](App& app, const json& body) {
    return ok(project::read_project(app.root, arg(body, "id")));
  };
  table["import"] = [](App& app, const json& body) {
    auto prepared = project::prepare_with_board(body, std::nullopt);
    std::lock_guard lock(app.write_lock);
    return ok(project::store(app.root, prepared.record, prepared.archive));
  };
  table["delete"] = [](App& app, const json& body) {
    std::lock_guard lock(app.write_lock);
    return ok(delete_project(app, body));
  };
  table["archive"] = [](App& app, const json& body) {
    return http::reply(project::archive(app.root, arg(body, "id")));
  };
}

}  // namespace service
