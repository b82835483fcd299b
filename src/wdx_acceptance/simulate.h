// The simulator stage of an acceptance task: the project runs in a private
// preview registry with a mock serial port that feeds it the case frames
// and logs what it transmits; the logs decide each case.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wdx_acceptance/acceptance.h"
#include "wdx_acceptance/cases.h"

namespace wdx_acceptance {

inline constexpr char kSimulationFailed[] = "模拟验收未通过，请检查校验结果、用例与回包。";

// What the stage needs of the service, and its timing (tests shrink it).
struct SimulatorContext {
  std::filesystem::path engine;
  std::filesystem::path libs;
  std::filesystem::path tool;
  std::chrono::milliseconds deadline{42000};
  std::chrono::milliseconds poll{100};
};

// The mock serial-port script for screen port `uart`: one line of Lua
// ("do ... end " with a closing blank, no line feed) placed in front of the
// project's main.lua, whose first line follows on the same line.
std::string harness(unsigned uart, const std::vector<Case>& cases);

// Per-case results from the run's log lines: {"name", "passed", "received"}.
nlohmann::json results_from_logs(const nlohmann::json& logs, const std::vector<Case>& cases);

// True when a log line shows a Lua error or an error-level user line.
bool is_error_line(std::string_view line);

// Runs the stage for `task`: sets "validation", "simulatorLogs" and
// "simulation" in its report (never saving). Throws common::Error on
// failure and Cancelled when `cancel` is set; the engine is stopped on
// every way out.
void simulate(const SimulatorContext& context, Task& task, const Cancel& cancel);

}  // namespace wdx_acceptance
