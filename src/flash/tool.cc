/*
 * Resolves the path of the flashing tool and runs it for short queries. The path functions only
 * build paths and do not check that anything exists there, so a wrong location shows up when a
 * command is run. The help check feeds each output line to has_luac_debug_option and gives its
 * answer only after a successful exit.
 */
#include "flash/tool.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "common/error.h"
#include "flash/cli_commands.h"
#include "process/json.h"
#include "process/runner.h"
#include "common/text.h"

namespace flash {

std::filesystem::path cli_resources(const std::filesystem::path& resource_root) {
  return resource_root / "_local" / "flash-resources";
}

std::filesystem::path cli_path(const std::filesystem::path& resource_root, const char* env_value) {
  // An empty value yields an empty path; only a null pointer selects the default.
  if (env_value != nullptr) return std::filesystem::path(env_value);
  return cli_resources(resource_root) / "quelor-cli";
}

std::filesystem::path cli_path(const std::filesystem::path& resource_root) {
  return cli_path(resource_root, std::getenv(kCliEnvironment));
}

bool has_luac_debug_option(std::string_view line) {
  for (std::string_view piece : common::split_white_space(line)) {
    if (piece == "--luac-debug") return true;
  }
  return false;
}

nlohmann::json tool_json(const std::filesystem::path& cli, std::vector<std::string> args,
                         std::uint64_t seconds) {
  return process::json(json_command(cli, std::move(args)), seconds);
}

bool tool_supports_luac_debug(const std::filesystem::path& cli, const std::vector<std::string>& words) {
  // Set by either reader thread, never cleared during the run.
  std::atomic<bool> offered{false};
  process::ExitStatus status = process::run_child(
      option_help_command(cli, words), kOptionHelpTimeLimit, std::nullopt, [] { return false; },
      [&offered](std::string_view line) {
        // Only ever set to true, so later lines without the option cannot undo a match.
        if (has_luac_debug_option(line)) offered = true;
      });
  // Comes before the answer, so a failed run throws even if the option was already seen.
  if (!status.success()) {
    throw common::Error(fmt::format("无法检查烧录 CLI 支持的参数（{}）。", status.text()));
  }
  return offered.load();
}

}  // namespace flash
