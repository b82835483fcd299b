#include "main/operations.h"

namespace service {

void add_wdx_operations(OperationTable& table) {
  table["wdx/capabilities"] = [](App&, const common::json&) {
    return ok({{"wdxScreen", true}, {"wdxSerial", true}});
  };
}

}  // namespace service
