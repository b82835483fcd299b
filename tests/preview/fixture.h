// A temporary workspace with stored projects, and shell-script stand-ins
// for the engine and the flashing tool, for in-process preview tests.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "preview/remover.h"
#include "project/import.h"
#include "project/store.h"
#include "project/zip_writer.h"

namespace preview_test {

namespace fs = std::filesystem;

// A main.lua that passes the entry checks.
inline constexpr char kMain[] = "PROJECT = \"t\"\nVERSION = \"1.0.0\"\nsys.run()\n";

// The analysis stand-in: lists every file of lua/ with no syntax error.
inline constexpr char kAnalyzeOk[] = R"(#!/bin/sh
files=""
for f in "$4"/lua/*; do files="$files{\"file\":\"$(basename "$f")\"},"; done
echo "{\"command\":\"project.analyze\",\"data\":{\"external_modules\":null,\"files\":[${files%,}],\"syntax_errors\":[]}}"
)";

// An engine that packs and then runs until it is killed.
inline constexpr char kEngineRuns[] = R"(#!/bin/sh
case "$1" in
--norun=1) echo "packing $4"; : > app.bin; exit 0 ;;
--headless) echo "headless $3"; exec sleep 600 ;;
esac
exit 2
)";

class Workspace {
 public:
  Workspace() : root_(fs::canonical(fs::temp_directory_path()) / ("qs-preview-" + common::random_hex(6))) {
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  ~Workspace() {
    // Ended runs' folders in it may still be on their way out.
    preview::remover().wait_idle();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const fs::path& root() const { return root_; }

  // Stores a project of `files` (path -> bytes) and answers its id.
  std::string add_project(const std::map<std::string, std::string>& files, const std::string& name = "p") {
    project::ZipWriter zip;
    for (const auto& [path, bytes] : files) zip.add(path, bytes);
    auto prepared = project::prepare_bytes(zip.finish(), name + ".zip", "", std::nullopt);
    project::store(root_, prepared.record, prepared.archive);
    return prepared.record["id"].get<std::string>();
  }

  // Writes an executable script under the workspace's tools folder.
  fs::path script(const std::string& name, const std::string& text) {
    fs::path dir = root_ / "_tools";
    fs::create_directories(dir);
    fs::path path = dir / name;
    common::atomic_write(path, text, 0755);
    return path;
  }

  // run-* directories in the root.
  int run_dirs() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with("run-")) ++count;
    }
    return count;
  }

 private:
  fs::path root_;
};

// The message (and causes) `action` fails with, or "accepted".
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "accepted";
}

// Polls `predicate` every 10 ms for up to a minute; true once it holds.
inline bool eventually(const std::function<bool()>& predicate) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace preview_test
