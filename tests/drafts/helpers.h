// Shared helpers of the drafts tests (with those of the project tests).
#pragma once

#include <map>
#include <string>

#include "drafts/local_files.h"
#include "project/helpers.h"
#include "project/zip_writer.h"

namespace drafts_test {

using project_test::error_of;
using TempDir = project_test::TempRoot;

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

inline std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace drafts_test
