// Helpers the device file tests share, over the twin and over the lab.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/random.h"

namespace device_files_test {

// The joined message of the common::Error `action` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "(no error)";
}

// `n` random bytes as a string, for file contents.
inline std::string random_text(std::size_t n) {
  auto bytes = common::random_bytes(n);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace device_files_test
