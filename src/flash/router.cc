/*
 * Looks up an operation name and runs its handler; the table is a function-local static, so C++
 * fills it once even with concurrent first calls, and an unknown name throws before a handler
 * runs.
 */
#include "flash/router.h"

#include "common/error.h"
#include "flash/messages.h"

namespace flash {
namespace {

const RouteTable& routes() {
  static const RouteTable table = [] {
    RouteTable rows;
    add_device_routes(rows);
    add_storage_routes(rows);
    add_log_routes(rows);
    add_detect_routes(rows);
    add_official_routes(rows);
    return rows;
  }();
  return table;
}

}  // namespace

nlohmann::json Flash::dispatch(const std::shared_ptr<Flash>& service, const std::filesystem::path& root,
                               std::string_view operation, const nlohmann::json& body) {
  auto it = routes().find(operation);
  if (it == routes().end()) throw common::Error(std::string(messages::kNoSuchOperation));
  return it->second(service, root, body);
}

}  // namespace flash
