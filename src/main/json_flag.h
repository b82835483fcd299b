// flag: a boolean argument of an operation, or `otherwise` when it is
// missing or not a boolean.
#pragma once

#include "common/json.h"

namespace service {

inline bool flag(const common::json& value, bool otherwise) {
  return value.is_boolean() ? value.get<bool>() : otherwise;
}

}  // namespace service
