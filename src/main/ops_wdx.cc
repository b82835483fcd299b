#include <string>
#include <string_view>

#include "main/operations.h"

namespace service {
namespace {

// A session action of the serial-screen session: the operation's name
// after "wdx/", with the whole body.
Operation session_action(std::string_view action) {
  return [action](App& app, const common::json& body) { return ok(app.wdx.dispatch(*app.flash, action, body)); };
}

}  // namespace

void add_wdx_operations(OperationTable& table) {
  for (std::string_view action : {"connect", "send", "read", "close"}) {
    table["wdx/" + std::string(action)] = session_action(action);
  }
  table["wdx/capabilities"] = [](App& app, const common::json&) {
    return ok({{"wdxMcpConfig", mcp_config(app)}, {"wdxScreen", true}, {"wdxSerial", true}});
  };
}

}  // namespace service
