// Acceptance reports: one JSON file per task under the workspace root's
// ".wdx-acceptance" directory, named by the task's request UUID.
// Functions safe from any thread; a report is replaced whole by rename, so
// a reader sees either the old or the new content.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wdx_acceptance {

inline constexpr std::string_view kReportsDir = ".wdx-acceptance";

// The UUID in the text `value` (hyphenated, 32 plain digits, braced or as
// URN; either case) in hyphenated lower case. Throws "请提供任务 UUID。"
// for a value that is not text.
std::string parse_id(const nlohmann::json& value);

// root/.wdx-acceptance/<uuid>.json; `uuid` as parse_id returns it.
std::filesystem::path report_path(const std::filesystem::path& root, std::string_view uuid);

// The task directory: the report path without ".json".
std::filesystem::path task_dir(const std::filesystem::path& root, std::string_view uuid);

// Writes `report` pretty-printed (2 blanks, keys ascending) through a
// ".tmp" file renamed into place. Creates no directory; any failure throws
// and leaves the previous report as it was.
void save(const std::filesystem::path& root, std::string_view uuid, const nlohmann::json& report);

// States a task passes through while a worker runs it.
bool is_running_state(const nlohmann::json& state);

// The stored report of the task "run_id" `id`. A running state is
// returned as stored only when the report names this process as its
// "assistant" and `running_here(uuid)` holds; otherwise it reads
// "interrupted" (the file is not changed).
nlohmann::json read_report(const std::filesystem::path& root, const nlohmann::json& id,
                           const std::function<bool(const std::string&)>& running_here);

}  // namespace wdx_acceptance
