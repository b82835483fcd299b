// The flash job worker: one detached thread per job, started by
// flash::Flash::launch. It runs the tool's flash command, turns the
// tool's lines into the job record, transfers device resources once the
// script is written, and always ends
// the job: busy cleared, recovery record kept, device lock released, end
// state written, temporary directory removed. No exception escapes it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "flash/cli_commands.h"
#include "flash/flash.h"
#include "flash/locks.h"

namespace flash {

// Everything a job owns; dropped (directory removed) when the job ends.
struct JobContext {
  std::shared_ptr<Flash> service;
  std::string job_id;
  LockFile device_lock;
  std::filesystem::path image;
  std::optional<nlohmann::json> image_facts;
  nlohmann::json port_record;  // as it was at launch
  std::string port;            // the request's "port"
  ScriptPayload script;
  std::optional<TempDir> temp_dir;
  std::optional<DeviceResources> resources;
  FlashMode mode = FlashMode::kScript;
  std::string completion;      // "flash.run" / "flash.script"
  bool luac_debug = false;     // the tool offers "--luac-debug"
  std::string project_id;      // the request's "id" text, else empty
  bool targets_chosen = false; // the request's "resourceTargets" is an array
  bool usb_transport = false;  // the request's "usbResourceTransport" is true
  std::optional<Recovery> recovery;  // kept once the script is written
};

// The resource transfer (transfer.cc), after the script and the pause:
// finds the device's file service (an ordinary port once; a native-USB
// device's resource port until Timing::resource_port_wait), connects with
// the job's credential and records it, skips volumes the device has not
// mounted (when targets were chosen), uploads with progress in the record,
// logs the timing summary and restarts the device. Throws common::Error.
// Needs `resources`.
void transfer_resources(JobContext& job);

// The worker thread's body.
void run_job(std::shared_ptr<JobContext> context) noexcept;

// What the tool's lines told so far; shared by both reader threads.
struct JobLineState {
  std::atomic<bool> script_written{false};  // the completion line was seen
  std::mutex error_mutex;
  std::string tool_error;  // the last error line's text; guarded by error_mutex
};

// Applies one line of the tool's flash output to the job record (under
// the state mutex): progress, stage, logs, the completion line and the
// last error line.
void handle_job_line(Flash& service, std::string_view job_id, std::string_view completion, bool with_resources,
                     JobLineState& line_state, std::string_view line);

}  // namespace flash
