/*
 * Adds the row that answers with the flashing service's ports, ignoring the body.
 */
#include "main/operations.h"

namespace service {

void add_flash_operations(OperationTable& table) {
  table["wdx/ports"] = [](App& app, const common::json&) { return ok(app.flash->ports()); };
}

}  // namespace service
