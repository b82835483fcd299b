/*
 * Adds the draft rows, which run the drafts store on the app's workspace root.
 */
#include <mutex>

#include "drafts/drafts.h"
#include "drafts/read.h"
#include "main/operations.h"

namespace service {

void add_draft_operations(OperationTable& table) {
  using common::arg;
  table["draft/open"] = [](App& app, const common::json& body) {
    return ok(drafts::read(app.root, arg(body, "id")));
  };
  table["draft/archive"] = [](App& app, const common::json& body) {
    return http::reply(drafts::archive(app.root, arg(body, "id")));
  };
  table["draft/resolve"] = [](App& app, const common::json& body) {
    // Held until the reply is built, so a resolve cannot overlap a source package import, which
    // stores under the same lock.
    std::lock_guard lock(app.write_lock);
    return ok(drafts::resolve(app.root, body));
  };
}

}  // namespace service
