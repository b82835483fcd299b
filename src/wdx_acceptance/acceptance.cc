/*
 * Takes in a submission on the caller's thread and carries it out on worker threads. submit
 * validates it, stores the project and a "queued" report, and puts a Task in the simulator queue;
 * run_simulation passes hardware tasks on to the device queue, and run_device or run_simulation
 * ends through finish. The report on disk is the lasting state, while live_ only tells read which
 * unfinished reports still have a worker behind them. A task must therefore enter live_ before its
 * first save and leave it after its last.
 */
#include "wdx_acceptance/acceptance.h"

#include <unistd.h>

#include <fmt/core.h>

#include "common/error.h"
#include "common/error_line.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "project/import.h"
#include "project/parse.h"
#include "project/store.h"
#include "wdx_acceptance/reports.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// Valid UART numbers are 0 to 127.
constexpr unsigned kUartIds = 128;
// The first run is attempt 1, so three corrected submissions fit: attempts 2, 3 and 4.
constexpr std::uint64_t kMaxAttempt = 4;
constexpr int kSimulatorThreads = 2;

const char* const kSameAsBefore = "请沿用上一轮的项目名称、型号、模式及验收用例。";

// "previous_run" as a repeated submission compares it: a UUID in its
// canonical form, anything else as sent.
json previous_run_key(const json& value) {
  if (auto text = common::text(value)) {
    if (auto uuid = common::canonical_uuid(*text)) return *uuid;
  }
  // A null passes through unchanged and so equals the null "previousRun" stored for a first
  // attempt.
  return value;
}

std::string mode_of(const json& value) {
  auto text = common::text(value);
  if (!text) return "simulation";
  if (*text != "simulation" && *text != "hardware") throw Error("验收模式无效。");
  return *text;
}

// True when a report in the reports directory already follows `previous`.
bool has_follow_up(const fs::path& root, const std::string& previous) {
  // settle_attempt calls this under submit_lock_, and submit saves the new report before releasing
  // that lock, so two submissions here cannot both follow the same run.
  for (const auto& entry : fs::directory_iterator(root / kReportsDir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    json report = project::parse_json(common::read_file(entry.path()));
    if (common::arg(report, "previousRun") == previous) return true;
  }
  return false;
}

}  // namespace

void Cancel::set() {
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Cancel::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Cancel::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate sends spurious wake-ups back to waiting and also decides the result, so a flag
  // set just as the time runs out still gives true.
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

Acceptance::Acceptance(fs::path root, Stages stages) : root_(std::move(root)), stages_(std::move(stages)) {
  try {
    for (int i = 0; i < kSimulatorThreads; ++i) threads_.emplace_back([this] { simulator_loop(); });
    threads_.emplace_back([this] { device_loop(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process, so the threads already started are joined here.
    shutdown();
    throw;
  }
}

Acceptance::~Acceptance() { shutdown(); }

void Acceptance::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_, for two reasons: a worker in next cannot miss the wake-up, and the "not
    // cancelled, so push" steps in submit and run_simulation cannot be split by a cancellation.
    cancel_.set();
  }
  wake_.notify_all();
}

void Acceptance::shutdown() {
  cancel();
  for (auto& thread : threads_) {
    // mutex_ is not held while joining, because the workers need it to release their tasks. On a
    // second call no thread is joinable and the loop does nothing.
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mutex_);
  simulator_queue_.clear();
  device_queue_.clear();
  live_.clear();
}

json Acceptance::read(const json& id) const {
  // The callback locks mutex_, so read must not be called with that mutex held.
  return read_report(root_, id, [this](const std::string& uuid) { return running_here(uuid); });
}

bool Acceptance::running_here(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  return live_.contains(uuid);
}

void Acceptance::release(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  live_.erase(uuid);
}

// Decides which attempt this is. A changed project counts up and an unchanged one keeps the
// number: after "failed" at attempt 2, new code becomes attempt 3; after "device_blocked" at 3,
// the same code runs again as 3; after "failed" at 4, new code would be 5 and is refused.
json Acceptance::settle_attempt(const json& arguments, const json& record, const json& suite) const {
  const json& previous_run = common::arg(arguments, "previous_run");
  if (previous_run.is_null()) return {{"previousRun", nullptr}, {"attempt", 1}};
  std::string previous = parse_id(previous_run);
  json before = read(previous);
  auto state = common::text(common::arg(before, "state")).value_or("");
  // Only a run that ended without passing can be followed, and the suite, board and name must stay
  // the same, so a correction cannot pass by changing its tests.
  if ((state != "failed" && state != "device_blocked" && state != "interrupted") ||
      common::arg(before, "suite") != suite || common::arg(before, "board") != record["board"] ||
      common::arg(before, "name") != record["name"]) {
    throw Error(kSameAsBefore);
  }
  bool unchanged = common::arg(before, "projectId") == record["id"];
  // Failed code would be tested again to no purpose; a blocked or interrupted run may be repeated
  // as it is.
  if (unchanged && state == "failed") throw Error("请提交修正后的代码。");
  std::uint64_t attempt = common::non_negative_integer(common::arg(before, "attempt")).value_or(1);
  if (!unchanged) ++attempt;
  if (attempt > kMaxAttempt) throw Error("已达到三轮自动修复上限。");
  if (has_follow_up(root_, previous)) throw Error("此任务已有后续验收记录。");
  return {{"previousRun", previous}, {"attempt", attempt}};
}

json Acceptance::submit(const json& arguments, std::shared_ptr<void> keep_alive) {
  // Held to the end, which makes the look-up of an existing report, the follow-up check and the
  // first save one step with respect to other submissions.
  std::lock_guard submitting(submit_lock_);
  std::string uuid = parse_id(common::arg(arguments, "request_id"));
  project::Prepared prepared = project::prepare_with_board(arguments, std::nullopt);
  json& record = prepared.record;
  // The key must exist: settle_attempt reads record["board"] through a const reference, where
  // nlohmann::json does not allow a missing key.
  if (!record.contains("board")) record["board"] = nullptr;
  project::Source source = project::unpack(prepared.archive);
  json dictionary = load_dictionary(source.files);
  auto uart = common::non_negative_integer(common::arg(arguments, "uart_id"));
  if (!uart || *uart >= kUartIds) throw Error("请指定屏端 UART 编号。");
  std::vector<Case> list = cases(common::arg(arguments, "cases"));
  check_case_dictionary(list, dictionary);
  std::string mode = mode_of(common::arg(arguments, "mode"));
  json records = json::array();
  for (const auto& c : list) records.push_back(case_record(c));
  json suite = {{"uart", *uart}, {"cases", records}, {"mode", mode}};

  // A repeat is answered before settle_attempt, which would otherwise find this request's own
  // report as the follow-up and refuse it.
  if (fs::exists(report_path(root_, uuid))) {
    json stored = read(uuid);
    if (common::arg(stored, "projectId") != record["id"] || common::arg(stored, "board") != record["board"] ||
        common::arg(stored, "suite") != suite || common::arg(stored, "name") != record["name"] ||
        common::arg(stored, "previousRun") != previous_run_key(common::arg(arguments, "previous_run"))) {
      throw Error("请求编号已绑定其他提交。");
    }
    return stored;
  }
  json chain = settle_attempt(arguments, record, suite);

  Task task{uuid, task_dir(root_, uuid), static_cast<unsigned>(*uart), std::move(list), mode == "hardware",
            json::object(), std::move(keep_alive)};
  // The project is stored before the report. The request id is bound only once a report exists, so
  // a failure here leaves it free.
  fs::create_directories(task.dir);
  project::store(task.dir, record, prepared.archive);
  task.report = {{"runId", uuid},           {"assistant", ::getpid()},      {"projectId", record["id"]},
                 {"revision", record["id"]}, {"name", record["name"]},       {"board", record["board"]},
                 {"previousRun", chain["previousRun"]}, {"attempt", chain["attempt"]}, {"suite", suite},
                 {"state", "queued"}};
  {
    std::lock_guard lock(mutex_);
    // Entered before the save, or a concurrent read could find the queued report without a live
    // task and call it interrupted.
    live_.insert(uuid);
  }
  try {
    save(root_, uuid, task.report);
  } catch (...) {
    release(uuid);
    throw;
  }
  // Copied before the push, since a worker may take and change the task as soon as the lock is
  // released.
  json reply = task.report;
  {
    std::lock_guard lock(mutex_);
    if (cancel_.is_set()) {
      live_.erase(uuid);  // shut down: the task stays "queued" and reads "interrupted"
      return reply;
    }
    simulator_queue_.push_back(std::move(task));
  }
  // Both queues share one condition variable, so notify_one could wake only a thread that serves
  // the other queue and leave the task waiting.
  wake_.notify_all();
  return reply;
}

std::optional<Task> Acceptance::next(std::deque<Task>& queue) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return cancel_.is_set() || !queue.empty(); });
  // Cancellation goes before waiting tasks: none is started once the flag is set.
  if (cancel_.is_set()) return std::nullopt;
  Task task = std::move(queue.front());
  queue.pop_front();
  return task;
}

void Acceptance::simulator_loop() {
  while (auto task = next(simulator_queue_)) guarded(*task, &Acceptance::run_simulation);
}

void Acceptance::device_loop() {
  while (auto task = next(device_queue_)) guarded(*task, &Acceptance::run_device);
}

// Runs `body` for `task`; nothing thrown leaves the thread.
void Acceptance::guarded(Task& task, void (Acceptance::*body)(Task&)) {
  // Copied first because run_simulation may move the task into the device queue, and release still
  // needs the id.
  std::string uuid = task.uuid;
  try {
    (this->*body)(task);
  } catch (const Cancelled&) {
    release(uuid);
  } catch (...) {
    common::print_error_line(fmt::format("WDX acceptance worker: {}", common::describe(std::current_exception())));
    release(uuid);
  }
}

void Acceptance::run_simulation(Task& task) {
  try {
    task.report["state"] = "simulating";
    save(root_, task.uuid, task.report);
    stages_.simulate(task, cancel_);
    if (!task.hardware) {
      task.report["state"] = "simulation_passed";
      return finish(task, nullptr);
    }
    task.report["state"] = "waiting_device";
    save(root_, task.uuid, task.report);
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    // Errors of these two kinds become the task's result. Others reach guarded, which logs them
    // and leaves the report in its last saved state.
    return finish(task, std::current_exception());
  } catch (const fs::filesystem_error&) {
    return finish(task, std::current_exception());
  }
  {
    std::lock_guard lock(mutex_);
    // The hand-over stands outside the try block, and the task remains in live_ while it changes
    // queues, so it keeps reading as waiting.
    if (cancel_.is_set()) throw Cancelled{};
    device_queue_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void Acceptance::run_device(Task& task) {
  try {
    stages_.test_device(task, cancel_);
    task.report["state"] = "passed";
    finish(task, nullptr);
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    finish(task, std::current_exception());
  } catch (const fs::filesystem_error&) {
    finish(task, std::current_exception());
  }
}

// Records how the task ended, saves it a last time and takes it out of the
// live set.
void Acceptance::finish(Task& task, std::exception_ptr error) {
  if (error) {
    task.report["message"] = common::describe(error);
    auto state = common::text(task.report["state"]).value_or("");
    // The state at the time of the error tells the phase. A failure while "flashing" gives
    // "device_blocked", one while "simulating" gives "failed", and a case the device answered
    // wrongly gives "failed" too because functionalFailure is set.
    bool device_phase = state == "flashing" || state == "waiting_device" || state == "testing_device";
    bool functional = common::arg(task.report, "functionalFailure") == true;
    task.report["state"] = device_phase && !functional ? "device_blocked" : "failed";
  }
  try {
    save(root_, task.uuid, task.report);
  } catch (...) {
    // A failed save is only logged, so that the task still leaves live_.
    common::print_error_line(fmt::format("WDX acceptance: {}", common::describe(std::current_exception())));
  }
  // Released after the save; the other order would let a reader see the last running state as
  // interrupted.
  release(task.uuid);
}

}  // namespace wdx_acceptance
