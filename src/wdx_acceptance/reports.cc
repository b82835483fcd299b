#include "wdx_acceptance/reports.h"

#include <unistd.h>

#include <array>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "project/parse.h"

namespace wdx_acceptance {

std::string parse_id(const nlohmann::json& value) {
  auto text = common::text(value);
  if (!text) throw common::Error("请提供任务 UUID。");
  auto uuid = common::canonical_uuid(*text);
  if (!uuid) throw common::Error("任务 UUID 格式无效。");
  return *uuid;
}

std::filesystem::path task_dir(const std::filesystem::path& root, std::string_view uuid) {
  return root / kReportsDir / std::string(uuid);
}

std::filesystem::path report_path(const std::filesystem::path& root, std::string_view uuid) {
  return root / kReportsDir / (std::string(uuid) + ".json");
}

void save(const std::filesystem::path& root, std::string_view uuid, const nlohmann::json& report) {
  common::atomic_write(report_path(root, uuid), common::dump(report, 2));
}

bool is_running_state(const nlohmann::json& state) {
  static constexpr std::array<std::string_view, 5> kRunning{"queued", "flashing", "simulating", "waiting_device",
                                                            "testing_device"};
  auto text = common::text(state);
  return text && std::find(kRunning.begin(), kRunning.end(), *text) != kRunning.end();
}

nlohmann::json read_report(const std::filesystem::path& root, const nlohmann::json& id,
                           const std::function<bool(const std::string&)>& running_here) {
  std::string uuid = parse_id(id);
  // Asked before the file is read: a worker saves a task's last state
  // before it leaves the live set, so a task not live now has its last
  // state on disk already. Asked after, a task finishing between the two
  // would read "interrupted" instead of how it ended.
  const bool live = running_here(uuid);
  std::string bytes;
  try {
    bytes = common::read_file(report_path(root, uuid));
  } catch (...) {
    throw common::Error::caused_by("找不到验收任务。", std::current_exception());
  }
  nlohmann::json report = project::parse_json(bytes);
  auto assistant = common::non_negative_integer(common::arg(report, "assistant"));
  bool ours = assistant && *assistant == static_cast<std::uint64_t>(::getpid()) && live;
  if (!ours && is_running_state(common::arg(report, "state"))) report["state"] = "interrupted";
  return report;
}

}  // namespace wdx_acceptance
