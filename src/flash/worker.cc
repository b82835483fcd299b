#include "flash/worker.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "flash/json_text.h"
#include "flash/logs.h"
#include "flash/messages.h"
#include "process/runner.h"

namespace flash {
namespace {

using nlohmann::json;

// How the work of a job ended.
struct Outcome {
  bool script_written = false;
  std::optional<std::string> error;  // nullopt: success
};

using common::describe;

// Steps up to the end of the tool run: the BOOT port, the flash command
// and what its lines said.
Outcome flash_step(JobContext& job) {
  Flash& service = *job.service;
  JobLineState lines;
  std::optional<std::string> run_error;
  bool ran = false;
  try {
    std::string port = job.port;
    if (common::arg(job.port_record, "nativeUsbRole").is_string()) {
      port = service.native_boot_port(job.port_record);
    }
    auto command = flash_command(service.cli, job.mode, job.image, port, job.script, job.luac_debug);
    // The tool holds the device lock with us: a tool left running by a
    // service that died keeps every other flash off the device.
    if (job.device_lock.is_open()) command.inherited_fds.push_back(job.device_lock.fd());
    bool with_resources = job.resources.has_value();
    process::run_child(command, kFlashTimeLimit, std::nullopt, [] { return false; },
                       [&](std::string_view line) {
                         handle_job_line(service, job.job_id, job.completion, with_resources, lines, line);
                       });
    ran = true;
  } catch (...) {
    run_error = describe(std::current_exception());
  }
  Outcome outcome;
  outcome.script_written = lines.script_written.load();
  if (outcome.script_written) return outcome;
  std::string tool_error;
  {
    std::lock_guard lock(lines.error_mutex);
    tool_error = lines.tool_error;
  }
  if (!tool_error.empty()) {
    outcome.error = tool_error;
  } else if (ran) {
    outcome.error = std::string(messages::kNoCompletion);
  } else {
    outcome.error = run_error.value_or(std::string(messages::kNoCompletion));
  }
  return outcome;
}

// The device resources after the script: the transfer does the device
// work; any failure is the job's resource failure.
std::optional<std::string> resource_step(JobContext& job) {
  Flash& service = *job.service;
  {
    auto state = service.state.lock();
    if (json* record = state->jobs.find(job.job_id)) {
      (*record)["scriptWritten"] = true;
      (*record)["stage"] = messages::kStageScriptWritten;
      (*record)["progress"] = 60;
    }
  }
  std::this_thread::sleep_for(service.options().timing.resource_pause);
  try {
    if (service.options().transfer_resources) {
      service.options().transfer_resources(job);
    } else {
      transfer_resources(job);
    }
    return std::nullopt;
  } catch (...) {
    return fmt::format(fmt::runtime(messages::kResourcesFailed), describe(std::current_exception()));
  }
}

// Ends the job; runs on every path and never throws.
void finish(JobContext& job, const Outcome& outcome) noexcept {
  Flash& service = *job.service;
  try {
    auto state = service.state.lock();
    state->busy = false;
    if (outcome.script_written) state->recovery = job.recovery;
  } catch (...) {
  }
  job.device_lock.close();
  try {
    auto state = service.state.lock();
    // The record may be gone only if the table was full of running jobs;
    // the updates are then skipped.
    if (json* record = state->jobs.find(job.job_id)) {
      if (!outcome.error) {
        (*record)["state"] = "written";
        (*record)["stage"] = messages::kStageWritten;
        (*record)["progress"] = 100;
      } else {
        (*record)["state"] = "failed";
        (*record)["stage"] = outcome.script_written ? messages::kStageResourcesFailed : messages::kStageFailed;
        (*record)["error"] = *outcome.error;
      }
    }
  } catch (...) {
  }
  job.temp_dir.reset();
}

}  // namespace

void handle_job_line(Flash& service, std::string_view job_id, std::string_view completion, bool with_resources,
                     JobLineState& line_state, std::string_view line) {
  // Read the line first; the state mutex is held only to change the record.
  auto parsed = common::parse(line);
  std::optional<std::string> text;
  std::optional<double> percent;
  bool progress_line = false;
  if (parsed) {
    const json& value = *parsed;
    if (is_text(common::arg(value, "command"), completion) && is_text(common::arg(value, "status"), "ok")) {
      line_state.script_written = true;
    }
    progress_line = is_text(common::arg(value, "type"), "progress");
    const json& p = common::arg(value, "percent");
    if (progress_line && p.is_number() && p.get<double>() >= 0 && p.get<double>() <= 100) percent = p.get<double>();
    text = log_line(line);
    if (!text) text = common::text(common::arg(value, "message"));
    if (is_text(common::arg(value, "type"), "error") || is_text(common::arg(value, "status"), "error")) {
      std::lock_guard lock(line_state.error_mutex);
      // The tool puts an error's text in "message", else in "error".
      auto reason = common::text(common::arg(value, "message"));
      if (!reason) reason = common::text(common::arg(value, "error"));
      line_state.tool_error = reason.value_or("");
    }
  } else {
    text = std::string(line);
  }

  auto state = service.state.lock();
  json* record = state->jobs.find(job_id);
  if (record == nullptr) return;
  if (percent) {
    double candidate = with_resources ? *percent * 0.6 : std::min(*percent, 99.0);
    const json& current = common::arg(*record, "progress");
    double now = current.is_number() ? current.get<double>() : 0.0;
    (*record)["progress"] = std::max(now, candidate);
  }
  if (progress_line) (*record)["stage"] = messages::kStageFlashing;
  if (text) append((*record)["logs"], *text);
}

void run_job(std::shared_ptr<JobContext> context) noexcept {
  JobContext& job = *context;
  Outcome outcome;
  try {
    outcome = flash_step(job);
    if (outcome.script_written && job.resources) outcome.error = resource_step(job);
  } catch (...) {
    outcome.error = describe(std::current_exception());
  }
  finish(job, outcome);
  try {
    auto state = job.service->state.lock();
    if (state->workers > 0) --state->workers;
  } catch (...) {
  }
}

}  // namespace flash
