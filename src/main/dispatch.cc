#include <functional>
#include <string_view>

#include "common/error.h"
#include "main/app.h"

namespace service {
namespace {

constexpr std::string_view kWorkspacePrefix = "/api/source-workspace/";

using Operation = std::function<http::Response(App&, const common::json&)>;

// Operations under /api/source-workspace/, by sub-path. Each subsystem
// adds its rows here as it is built.
const std::map<std::string_view, Operation>& operations() {
  static const std::map<std::string_view, Operation> table = {};
  return table;
}

[[noreturn]] void unknown() { throw common::Error("接口不存在。"); }

}  // namespace

http::Response App::dispatch(std::string_view path, const common::json& body) {
  if (!path.starts_with(kWorkspacePrefix)) unknown();
  auto sub = path.substr(kWorkspacePrefix.size());
  auto it = operations().find(sub);
  if (it == operations().end()) unknown();
  return it->second(*this, body);
}

}  // namespace service
