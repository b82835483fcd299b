// Shared helpers of the drafts tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/error.h"
#include "common/random.h"
#include "drafts/drafts.h"
#include "drafts/local_files.h"
#include "project/zip_writer.h"

namespace drafts_test {

// The joined message of the common::Error `fn` throws; a test failure
// when it throws nothing or something else.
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
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("qs-drafts-" + common::random_hex(8));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A ZIP of `files` (path to bytes, in the map's order).
inline std::string zip_of(const std::map<std::string, std::string>& files) {
  project::ZipWriter zip;
  for (const auto& [path, bytes] : files) zip.add(path, bytes);
  return zip.finish();
}

// Submission arguments as the MCP server forwards them.
inline nlohmann::json submission(const std::string& package, const std::string& name, nlohmann::json summary) {
  return {{"data", drafts::base64(package)}, {"name", name}, {"summary", std::move(summary)}};
}

}  // namespace drafts_test
