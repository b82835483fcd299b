// Stored source projects for flashing tests: a ZIP built from a file map,
// imported into a workspace root as the service does, and a resource
// manifest written beside it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "project/import.h"
#include "project/store.h"
#include "project/zip_writer.h"

namespace flash_test {

// Stores a project whose archive holds `entries` (archive path -> bytes)
// in the canonical workspace `root`; returns its id.
inline std::string store_project(const std::filesystem::path& root, const std::map<std::string, std::string>& entries,
                                 const std::string& board = "") {
  project::ZipWriter zip;
  for (const auto& [name, bytes] : entries) zip.add(name, bytes);
  auto prepared = project::prepare_bytes(zip.finish(), "demo.zip", board, std::nullopt);
  project::store(root, prepared.record, prepared.archive);
  return prepared.record["id"].get<std::string>();
}

// The files under the directory `dir` as archive entries (path relative
// to `dir` -> bytes), for storing a project kept as a directory.
inline std::map<std::string, std::string> directory_entries(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) entries[entry.path().lexically_relative(dir).generic_string()] = common::read_file(entry.path());
  }
  return entries;
}

// Writes the project's resource manifest as it is (no blob checked).
inline void write_manifest(const std::filesystem::path& root, const std::string& id, const nlohmann::json& manifest) {
  common::atomic_write(root / id / "resources.json", manifest.dump());
}

}  // namespace flash_test
