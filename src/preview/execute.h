// The run thread of a preview: fills the work directory, checks the
// sources, packs the project with the engine and runs it headless until it
// ends or the run is stopped; then records the final phase and hands the
// work directory to the remover (remover.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "default_libraries/cache.h"
#include "preview/run.h"

namespace preview {

class FramePool;

// Everything the run thread receives from the start.
struct RunJob {
  std::filesystem::path root;
  std::string archive;
  std::filesystem::path engine;
  std::filesystem::path libs;
  std::filesystem::path tool;
  std::optional<std::string> harness;
  common::json id;
  std::shared_ptr<Run> run;
  std::shared_ptr<FramePool> pool;
  std::shared_ptr<default_libraries::Cache> cache;
  // Test seam: called after the final phase is set, before the thread
  // waits for the frame thread and discards the work directory.
  std::function<void()> after_final_phase;
};

// The body of the run thread; never throws.
void run_thread(RunJob job) noexcept;

// The preview itself (unpack, resources, check, libraries, pack, run).
// Throws common::Error; returns normally when the run ended or was stopped.
void execute(Run& run, const std::string& archive, const std::filesystem::path& engine,
             const std::filesystem::path& libs, const std::filesystem::path& tool,
             const std::optional<std::string>& harness,
             const std::shared_ptr<default_libraries::Cache>& cache);

// A loopback port that was free a moment ago.
std::uint16_t free_port();

}  // namespace preview
