/*
 * Builds the flashing service, turns a prepared request into a running job and winds everything
 * down at the end. A launch first runs its checks and tool calls without the state mutex, then
 * enters the job record, the busy flag and the worker count under it in one step, and only then
 * starts the worker. Shutdown watches the same flag and count, so they must be raised before the
 * thread exists and lowered again when it cannot be made. Temporary directories travel by move
 * from the request to the job and are deleted by whichever object owns the path last.
 */
#include "flash/flash.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/error_line.h"
#include "common/json.h"
#include "common/random.h"
#include "common/text.h"
#include "flash/json_text.h"
#include "flash/logs.h"
#include "flash/messages.h"
#include "flash/profiles.h"
#include "flash/tool.h"
#include "flash/worker.h"
#include "project/text.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using project::text::ascii_lower;

// Whether `path` lies inside `dir` (compared component by component on
// absolute, normalised paths).
bool inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::path a = fs::absolute(path, ec).lexically_normal();
  fs::path b = fs::absolute(dir, ec).lexically_normal();
  // For `dir` "/t/job" the path "/t/job/a.soc" matches every component and is inside, while
  // "/t/job2/a.soc" differs at "job" and is not. The test is purely lexical: symbolic links are
  // not followed.
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  // A trailing separator of `dir` ends in an empty component.
  return end == b.end() || (std::next(end) == b.end() && end->empty());
}

// `options` with the detached thread as the default thread starter.
Options with_thread_starter(Options options) {
  if (!options.start_thread) {
    // Nobody joins a detached thread, so its end can only be seen through State, which is what
    // shutdown polls.
    options.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  return options;
}

// The text of `value` at `key` of an object, else "未声明".
std::string declared(const json& object, std::string_view key) {
  return common::text(common::arg(object, key)).value_or(std::string(messages::kUndeclared));
}

// The log lines a job starts with.
json first_logs(const json& request, const std::optional<json>& facts, bool script_only) {
  // `facts` may be empty, as launch asks the tool for them only when needed; the script line is
  // then left out.
  json logs = json::array();
  if (script_only && facts) {
    append(logs, fmt::format(fmt::runtime(messages::kScriptOnlyLine),
                             common::text(common::arg(request, "port")).value_or(""),
                             declared(common::arg(*facts, "rom"), "version-bsp"),
                             declared(common::arg(*facts, "download"), "script_addr")));
  }
  const json& libraries = common::arg(request, "defaultLibraries");
  auto version = common::text(common::arg(libraries, "version"));
  const json& modules = common::arg(libraries, "modules");
  if (version && modules.is_array()) {
    std::string names;
    for (const auto& module : modules) {
      auto name = common::text(module);
      // Entries without text are skipped before the joiner is added, so they leave no doubled
      // separator.
      if (!name) continue;
      if (!names.empty()) names += messages::kLibraryJoiner;
      names += *name;
    }
    append(logs, fmt::format(fmt::runtime(messages::kDefaultLibrariesLine), *version, names));
  }
  return logs;
}

}  // namespace

// Comparing with json(true) makes a missing or non-boolean "running" count as stopped.
bool Session::running() const { return common::arg(status, "running") == json(true); }

TempDir::~TempDir() {
  // A moved-from object has an empty path and must delete nothing, since the directory now belongs
  // to another owner.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload is used because an exception must not leave a destructor.
  fs::remove_all(path_, ec);
  // A job directory may hold a transfer credential: say so when it stays.
  if (ec) common::print_error_line(fmt::format("临时目录删除失败：{}：{}", path_.string(), ec.message()));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // `old` takes over the current directory and deletes it at the end of this block, after path_
    // has received the new one.
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::shared_ptr<Flash> Flash::create(const fs::path& resource_root, const fs::path& state_dir, Options options) {
  return std::make_shared<Flash>(resource_root, state_dir, std::move(options));
}

// Members are initialised in the order of their declaration, not of this list. `options_` is
// declared last, so `options.cli` is still intact when `cli` reads it; declaring `options_`
// earlier would leave `cli` reading a moved-from value.
Flash::Flash(const fs::path& resource_root, const fs::path& state_dir_in, Options options)
    : libraries(std::make_shared<default_libraries::Cache>(state_dir_in)),
      cli(options.cli ? *options.cli : cli_path(resource_root)),
      cli_resources(flash::cli_resources(resource_root)),
      state_dir(state_dir_in),
      profiles(parse_builtin_profiles()),
      options_(with_thread_starter(std::move(options))) {}

void Flash::shutdown() {
  {
    auto s = state.lock();
    // Moving the deadline to now ends the lease; the session itself is waited for below.
    if (s->session) s->session->deadline = std::chrono::steady_clock::now();
  }
  const auto poll = options_.timing.shutdown_poll;
  // The mutex is taken afresh for each test and freed before the sleep, so that workers can get it
  // to report their end.
  auto wait_until = [&](auto done) {
    while (true) {
      {
        auto s = state.lock();
        if (done(*s)) return;
      }
      std::this_thread::sleep_for(poll);
    }
  };
  // This wait and the next have no time limit; only the wait for workers is bounded, by
  // worker_grace.
  wait_until([](const State& s) { return !s.busy; });
  wait_until([](const State& s) { return !s.session || !s.session->running(); });
  // A worker clears `busy` and releases the device before it writes its
  // end state and removes its directory (which holds the transfer
  // credential): give it a moment to do so.
  auto grace_end = std::chrono::steady_clock::now() + options_.timing.worker_grace;
  wait_until([&](const State& s) { return s.workers == 0 || std::chrono::steady_clock::now() >= grace_end; });
}

json Flash::job(const json& request) {
  auto s = state.lock();
  // The return value is copied while the guard is still alive, so a worker cannot change the
  // record halfway through.
  if (const json* record = s->jobs.lookup(request)) return *record;
  throw common::Error(std::string(messages::kNoSuchJob));
}

json Flash::command(std::vector<std::string> args, std::uint64_t seconds) const {
  return tool_json(cli, std::move(args), seconds);
}

bool Flash::supports_luac_debug(const std::vector<std::string>& words) const {
  return tool_supports_luac_debug(cli, words);
}

json Flash::launch(LaunchRequest in) {
  const json& request = in.request;
  // Any mode other than "full", a missing one included, is treated as a script flash.
  FlashMode mode = is_text(common::arg(request, "mode"), "full") ? FlashMode::kRun : FlashMode::kScript;
  json port_record = port(request);

  const json& role = common::arg(port_record, "nativeUsbRole");
  bool native = role.is_string();
  if (native && !is_text(role, "soc") && !is_text(role, "boot")) {
    throw common::Error(std::string(messages::kNativeRoleForFlash));
  }
  std::optional<json> facts = std::move(in.image_facts);
  // The facts serve the chip check of a native-USB device and the first log line of a script
  // flash. A full flash over an ordinary port runs without them and saves the tool call.
  if ((native || mode == FlashMode::kScript) && !facts) {
    // A path that the lossy conversion alters would reach the tool as a different name, so it is
    // refused.
    if (common::lossy_utf8(in.image.native()) != in.image.native()) {
      throw common::Error(std::string(messages::kImagePathInvalid));
    }
    facts = command(soc_info_args(in.image), kSocInfoAtLaunchSeconds);
  }
  if (native) {
    auto chip = common::text(common::arg(common::arg(*facts, "chip"), "type"));
    // A missing chip type becomes an empty string and is refused below. Case does not matter, but
    // the whole name must match: "EC718" passes, "ec718p" does not.
    std::string lower = chip ? ascii_lower(*chip) : "";
    if (lower != "vyx6000" && lower != "ec7xx" && lower != "ec718") {
      throw common::Error(std::string(messages::kImageNotNative));
    }
  }
  bool luac_debug = supports_luac_debug({"flash", std::string(mode_word(mode))});

  std::string job_id = common::uuid_v4_plain();
  json record = json::object();
  record["jobId"] = job_id;
  record["requestId"] = common::arg(request, "requestId");
  record["artifactId"] = common::arg(request, "id");
  record["projectName"] = in.project_name;
  record["port"] = common::arg(request, "port");
  record["mode"] = common::arg(request, "mode");
  record["externalPrepared"] = common::arg(request, "externalPrepared") == json(true);
  record["state"] = "running";
  record["stage"] = messages::kStageWaiting;
  record["progress"] = 0;
  record["startupVerified"] = false;
  // Must come before `facts` is moved into the job further down; the same holds for `port_record`,
  // read for "nativeUsbDeviceId".
  record["logs"] = first_logs(request, facts, mode == FlashMode::kScript);
  record["error"] = "";
  record["defaultLibraries"] = common::arg(request, "defaultLibraries");
  record["resourceTargets"] = common::arg(request, "resourceTargets");
  record["nativeUsbDeviceId"] = native ? common::arg(port_record, "deviceId") : json(nullptr);

  auto job = std::make_shared<JobContext>();
  // Requires that the service is already owned by a shared_ptr, otherwise std::bad_weak_ptr is
  // thrown.
  job->service = shared_from_this();
  job->job_id = job_id;
  job->device_lock = std::move(in.device_lock);
  job->image = in.image;
  job->image_facts = std::move(facts);
  job->port_record = std::move(port_record);
  job->port = common::text(common::arg(request, "port")).value_or("");
  job->script = in.script;
  job->temp_dir = std::move(in.temp_dir);
  job->resources = std::move(in.resources);
  job->mode = mode;
  job->completion = completion_label(mode);
  job->luac_debug = luac_debug;
  job->project_id = common::text(common::arg(request, "id")).value_or("");
  job->targets_chosen = common::arg(request, "resourceTargets").is_array();
  job->usb_transport = common::arg(request, "usbResourceTransport") == json(true);
  const json& recovery = common::arg(request, "recovery");
  // An image inside the job's temporary directory vanishes with it, so only one stored elsewhere
  // is kept for a later recovery.
  if (!recovery.is_null() && !(job->temp_dir && inside(in.image, job->temp_dir->path()))) {
    job->recovery = Recovery{recovery, in.image};
  }

  {
    // Entered before the thread starts, so that the worker finds its record and shutdown cannot
    // miss the job. The recovery record of an earlier job is dropped here.
    auto s = state.lock();
    s->busy = true;
    s->recovery.reset();
    s->jobs.insert(record);
    ++s->workers;
  }
  try {
    options_.start_thread([job] { run_job(job); });
  } catch (const std::system_error& e) {
    // No worker: end the job here so nothing stays "running" for ever.
    {
      // Takes back what was raised above, since no worker will do it; otherwise shutdown would
      // wait for `busy` without end.
      auto s = state.lock();
      s->busy = false;
      --s->workers;
      if (json* stored = s->jobs.find(job_id)) {
        (*stored)["state"] = "failed";
        (*stored)["stage"] = messages::kStageFailed;
        (*stored)["error"] = e.code().message();
      }
    }
    // Device and directory are released before the error reaches the caller, and outside the state
    // mutex.
    job->device_lock.close();
    job->temp_dir.reset();
    throw common::Error(std::string(messages::kStageFailed), {e.code().message()});
  }
  // This is the local copy with the starting state; the stored record may already have moved on.
  return record;
}

}  // namespace flash
