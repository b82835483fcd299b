/*
 * Runs the task's project in a private preview with the mock serial port in front of it and judges
 * the cases from the log. Each poll in simulate takes one status, rebuilds the results from that
 * status's logs and writes both into the report before deciding, so a stage that then fails or is
 * cancelled leaves its last observations there. A failed phase or an error line outweighs passing
 * cases, and passing cases outweigh the deadline.
 */
#include "wdx_acceptance/simulate.h"

#include <fmt/core.h>

#include "common/error.h"
#include "common/json.h"
#include "common/regex.h"
#include "preview/previews.h"

namespace wdx_acceptance {
namespace {

using nlohmann::json;

// Limits only what the report stores; the verdict and the error search use the full list of the
// status.
constexpr std::size_t kKeptLogs = 100;

std::string trim_blanks(const std::string& text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Stops the private registry's run however the stage ends.
struct StopAll {
  preview::Previews& previews;
  ~StopAll() { previews.stop_all(); }
};

}  // namespace

json results_from_logs(const json& logs, const std::vector<Case>& cases) {
  static const boost::regex kMarker("WDX_TEST_TX ([0-9]+) ([0-9A-F ]+)");
  std::vector<json> received(cases.size(), json::array());
  for (const auto& entry : logs) {
    auto line = common::text(entry);
    boost::smatch m;
    if (!line || !boost::regex_search(*line, m, kMarker)) continue;
    std::string number = m[1].str();
    // Leading zeros go first: "007" becomes "7", while "000" has no other digit, so the whole text
    // is erased and the line skipped.
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    // At most three digits remain, so stoul cannot overflow on a long number in a log line.
    if (number.empty() || number.size() > 3) continue;
    std::size_t n = std::stoul(number);
    // Step numbers count from 1, as the mock port's Lua loop does; a number beyond the cases is
    // ignored.
    if (n >= 1 && n <= cases.size()) received[n - 1].push_back(trim_blanks(m[2].str()));
  }
  json results = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One matching transmission is enough, whatever else was sent in that step; a case with none
    // fails.
    bool passed = std::any_of(received[i].begin(), received[i].end(),
                              [&](const json& hex) { return matches_reply(hex.get<std::string>(), cases[i]); });
    results.push_back({{"name", cases[i].name}, {"passed", passed}, {"received", received[i]}});
  }
  return results;
}

bool is_error_line(std::string_view line) {
  std::string lower(line);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("stack traceback") != std::string::npos || lower.find("lua panic") != std::string::npos ||
         lower.find("] e/user") != std::string::npos;
}

void simulate(const SimulatorContext& context, Task& task, const Cancel& cancel) {
  preview::Previews previews;
  // Declared after the registry, so it is destroyed first and stops the run while the registry
  // still exists.
  StopAll stop{previews};
  const json& project_id = task.report["projectId"];
  previews.start_with_harness(task.dir, context.engine, context.libs, context.tool, {{"id", project_id}},
                              harness(task.uart, task.cases));
  auto run = previews.get(project_id.get<std::string>());
  if (!run) throw common::Error("模拟器未创建。");
  auto deadline = std::chrono::steady_clock::now() + context.deadline;
  for (;;) {
    json status = run->status_with_frames(false, false);
    task.report["validation"] = common::arg(status, "validation");
    json logs = common::arg(status, "logs").is_array() ? status["logs"] : json::array();
    // With 130 lines, 30 are skipped and the newest 100 kept.
    std::size_t skip = logs.size() > kKeptLogs ? logs.size() - kKeptLogs : 0;
    task.report["simulatorLogs"] = json(logs.begin() + static_cast<std::ptrdiff_t>(skip), logs.end());
    json results = results_from_logs(logs, task.cases);
    task.report["simulation"] = results;
    if (common::arg(status, "phase") == "failed") throw common::Error(kSimulationFailed);
    for (const auto& entry : logs) {
      if (entry.is_string() && is_error_line(entry.get<std::string>())) throw common::Error(kSimulationFailed);
    }
    // With no cases this holds at once, so the stage then ends on its first poll.
    if (std::all_of(results.begin(), results.end(), [](const json& r) { return r["passed"] == true; })) return;
    // Tested after the results, so a run that has already ended still passes if its logs hold the
    // answers.
    if (std::chrono::steady_clock::now() >= deadline || !run->active()) throw common::Error(kSimulationFailed);
    if (cancel.wait_for(context.poll)) throw Cancelled{};
  }
}

}  // namespace wdx_acceptance
