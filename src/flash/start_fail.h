// fail: throws the user-facing message of a refused flash start.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace flash {

[[noreturn]] inline void fail(std::string_view message) { throw common::Error(std::string(message)); }

}  // namespace flash
