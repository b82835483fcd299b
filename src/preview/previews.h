// The registry of simulator previews: at most one current run (of one
// project), the owner tokens of pages that closed, and one frame pool per
// project.
//
// Not thread-safe on its own: the service holds it behind App's previews
// lock for every call, `stop_all`'s wait included; an acceptance check
// builds a private registry used by one task. Runs themselves are shared
// (see run.h). The registry has no global state; an ended run's folder
// goes to the process's remover (remover.h), so a join waits for the run's
// engine and threads, never for its files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "default_libraries/cache.h"
#include "preview/run.h"
#include "preview/timing.h"

namespace preview {

class FramePool;

inline constexpr char kEngineMissing[] =
    "找不到 Quelor PC 模拟器。请将助手 ZIP 全部解压，再从解压后的文件夹启动助手。";

class Previews {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The world as tests replace it.
  struct Options {
    Timing timing;
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    // Called by a run thread once its final phase is set.
    std::function<void()> after_final_phase;
  };

  Previews() = default;
  explicit Previews(std::shared_ptr<default_libraries::Cache> cache);
  Previews(std::shared_ptr<default_libraries::Cache> cache, Options options);
  ~Previews();
  Previews(Previews&&) = default;
  Previews& operator=(Previews&&);
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  static Previews with_libraries(std::shared_ptr<default_libraries::Cache> cache);

  // Starts a run of request "id" (or takes over the active run of the same
  // project and draft) and answers its status.
  common::json start_with_harness(const std::filesystem::path& root, const std::filesystem::path& engine,
                                  const std::filesystem::path& libs, const std::filesystem::path& tool,
                                  const common::json& request, const std::optional<std::string>& harness);

  // The current run when it belongs to `project_id`.
  std::shared_ptr<Run> get(std::string_view project_id) const;

  // A page closed: remembers its token and stops the run it owns.
  common::json close(const common::json& request);

  // Stops and joins the current run when it belongs to `project_id`.
  void remove(std::string_view project_id);

  // Stops and joins the current run, whatever its project.
  void stop_all();

  // The frame pool of a project: the live one, or a new one.
  std::shared_ptr<FramePool> frame_pool(const std::string& project_id);

 private:
  void drop_old_tokens();

  std::shared_ptr<default_libraries::Cache> cache_;
  std::shared_ptr<Run> current_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> closed_;
  std::unordered_map<std::string, std::weak_ptr<FramePool>> pools_;
  Options options_;
};

}  // namespace preview
