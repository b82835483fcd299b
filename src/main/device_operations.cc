// The operations of the device-helper API: each a call into the flashing
// service, the serial-screen session or the designer artifacts.
#include <string>
#include <string_view>

#include "main/device_api.h"

namespace service {
namespace {

using common::json;

// A row of the flashing service's own router, with the workspace root.
DeviceOperation flash_route() {
  return [](App& app, const DeviceCall& call) {
    return flash::Flash::dispatch(app.flash, app.root, call.operation, call.body);
  };
}

// A serial-screen session action: the operation after "wdx/".
DeviceOperation wdx_action(std::string_view action) {
  return [action](App& app, const DeviceCall& call) { return app.wdx.dispatch(*app.flash, action, call.body); };
}

DeviceTable make_table() {
  DeviceTable table;
  table["job"] = [](App& app, const DeviceCall& call) { return app.flash->job(call.body); };
  table["ports"] = [](App& app, const DeviceCall&) { return app.flash->ports(); };
  for (std::string_view name : {"reboot", "log/connect", "log/status", "log/close"}) {
    table[std::string(name)] = flash_route();
  }
  for (std::string_view action : {"connect", "send", "read", "close"}) {
    table["wdx/" + std::string(action)] = wdx_action(action);
  }
  add_source_operations(table);
  add_design_operations(table);
  return table;
}

}  // namespace

const DeviceTable& device_operations() {
  static const DeviceTable table = make_table();
  return table;
}

}  // namespace service
