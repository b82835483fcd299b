#include <filesystem>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "drafts/delete_applied.h"
#include "main/operations.h"
#include "project/import.h"
#include "project/store.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using common::arg;
using common::json;

// Removes a directory tree when it goes out of scope; errors are ignored.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Moves the project out of the workspace in one rename, then deletes it
// with its applied drafts. Caller holds the workspace write lock.
json delete_project(App& app, const json& body) {
  std::string id = project::id(arg(body, "id"));
  fs::path dir = project::project(app.root, id);
  {
    // Stops and joins the project's run before its directory moves.
    std::lock_guard previews(app.previews_lock);
    app.previews.remove(id);
  }
  // The name pattern is one service::remove_leftovers clears at start-up.
  RemoveOnExit trash{common::make_unique_directory(app.root, "delete-")};
  std::error_code ec;
  fs::rename(dir, trash.path / id, ec);
  if (ec) throw common::Error(ec.message());
  drafts::delete_applied(app.root, id);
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
