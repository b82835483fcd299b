// Shared helpers of the project tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/random.h"

namespace project_test {

// The message of the common::Error `fn` throws; a test failure when it
// throws nothing or something else.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.joined();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a common::Error: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no error";
  return "";
}

// A fresh canonical directory, removed with the fixture.
class TempRoot {
 public:
  TempRoot() {
    path_ = std::filesystem::temp_directory_path() / ("qs-project-" + common::random_hex(8));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace project_test
