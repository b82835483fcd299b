// Shared by the acceptance tests: the lab fixtures (screen projects and
// case suites under tests/fixtures) and the executables the real stages
// run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/files.h"
#include "project/zip_writer.h"

namespace wdx_acceptance_test {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// Where the build put the stand-in engine and its libs/.
inline fs::path engine_dir() { return QS_ENGINE_DIR; }

// The screen project `name` under tests/fixtures/projects as one ZIP.
inline std::string project_zip(const std::string& name) {
  fs::path base = source_dir() / "tests" / "fixtures" / "projects" / name;
  std::map<std::string, std::string> files;  // in path order
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(base).generic_string()] = common::read_file(entry.path());
  }
  project::ZipWriter zip;
  for (const auto& [path, bytes] : files) zip.add(path, bytes);
  return zip.finish();
}

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline fs::path suite_path(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "acceptance" / (name + ".json");
}

// {"uart_id", "cases"} of the suite `name` ("basic", "full").
inline nlohmann::json suite(const std::string& name) { return nlohmann::json::parse(common::read_file(suite_path(name))); }

}  // namespace wdx_acceptance_test
