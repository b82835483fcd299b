/*
 * Registers the operations that query, attach and export a project's resources. Status and attach
 * hold the workspace write lock while they work; export takes no lock here and builds its reply
 * from an unpacked project archive.
 */
#include <mutex>

#include "main/operations.h"
#include "project/import.h"
#include "project/sd_export.h"
#include "project/store.h"
#include "source_assets/source_assets.h"

namespace service {

void add_resource_operations(OperationTable& table) {
  using common::arg;
  using common::json;
  table["resources/status"] = [](App& app, const json& body) {
    // Values that cannot be read become "" and 0 and are still passed to transfer, not refused
    // here.
    std::string digest = common::text(arg(body, "sha256")).value_or("");
    std::uint64_t size = common::non_negative_integer(arg(body, "size")).value_or(0);
    std::lock_guard lock(app.write_lock);
    return ok(source_assets::transfer(app.root, digest, size, std::nullopt));
  };
  table["resources/attach"] = [](App& app, const json& body) {
    std::lock_guard lock(app.write_lock);
    return ok(source_assets::attach(app.root, arg(body, "id"), arg(body, "resources")));
  };
  table["resources/export-sd"] = [](App& app, const json& body) {
    project::Source source = project::unpack(project::archive(app.root, arg(body, "id")));
    return http::reply(project::export_sd_resources(source));
  };
}

}  // namespace service
