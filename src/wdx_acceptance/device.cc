/*
 * Runs the hardware half of a task: it flashes the stored project, waits until the job reports it
 * written, then opens a serial session and plays the cases one after another. All device access
 * goes through the context's seam, and all waiting through Steps::pause, which turns a
 * cancellation into Cancelled. The report is saved as the stage proceeds, so its progress can be
 * read while it runs. Failures leave as common::Error, and the state and functionalFailure flag
 * set here let the service tell a device problem from a failed case.
 */
#include "wdx_acceptance/device.h"

#include <fmt/core.h>

#include "common/error.h"
#include "common/json.h"
#include "wdx/hex.h"
#include "wdx/session.h"
#include "wdx_acceptance/reports.h"

namespace wdx_acceptance {
namespace {

using common::Error;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Converts ASCII letters only, whatever the locale; other bytes, including those of UTF-8 text,
// stay as they are.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The report's saves and the stage's waits for one task.
class Steps {
 public:
  Steps(Task& task, const Cancel& cancel) : task_(task), cancel_(cancel) {}

  // task.dir is <root>/.wdx-acceptance/<uuid>.
  void save_report() { save(task_.dir.parent_path().parent_path(), task_.uuid, task_.report); }
  // A cancelled stage records no later state: it ends where shutdown found it.
  void set_state(const char* state) {
    if (cancel_.is_set()) throw Cancelled{};
    task_.report["state"] = state;
    save_report();
  }
  void pause(std::chrono::milliseconds duration) {
    if (cancel_.wait_for(duration)) throw Cancelled{};
  }

 private:
  Task& task_;
  const Cancel& cancel_;
};

void await_written(const DeviceContext& context, Task& task, Steps& steps) {
  auto deadline = Clock::now() + context.timings.flash_deadline;
  for (;;) {
    json job = context.seam.job({{"requestId", task.uuid}});
    // Saved before the state is judged, so the report also shows the job that failed.
    task.report["flash"] = job;
    steps.save_report();
    const json& state = common::arg(job, "state");
    if (state == "written") return;
    // Any state other than "running" or "written" fails at once. A job still running fails when a
    // poll finds the deadline passed, and a job found written is accepted even then.
    if (state != "running" || Clock::now() >= deadline) throw Error("烧录失败或超时。");
    steps.pause(context.timings.job_poll);
  }
}

// Sends one case's frame and reads until an answer satisfies it or its
// time is up; answers the device result.
json run_case(const DeviceContext& context, const json& session, const Case& c, Steps& steps) {
  const auto& seam = context.seam;
  // This read only supplies the cursor for the send; its frames are not examined, so an answer
  // left from an earlier case cannot satisfy this one.
  json reply = seam.session("read", {{"session", session}});
  reply = seam.session("send", {{"session", session}, {"hex", wdx::hex(c.send)}, {"after", common::arg(reply, "cursor")}});
  auto deadline = Clock::now() + context.timings.case_deadline;
  json received = json::array();
  bool passed = false;
  for (;;) {
    // The first round looks at the frames returned by the send itself, before any pause.
    for (const auto& frame : common::arg(reply, "frames")) {
      if (common::arg(frame, "direction") != "rx") continue;
      auto hex = common::text(common::arg(frame, "hex"));
      if (!hex) continue;
      received.push_back(*hex);
      // After a match the rest of the batch is still recorded but no longer compared.
      passed = passed || matches_reply(*hex, c);
    }
    // Tested after the frames are examined, so an answer in the last batch counts even if the
    // deadline has just passed.
    if (passed || Clock::now() >= deadline) break;
    steps.pause(context.timings.read_poll);
    reply = seam.session("read", {{"session", session}, {"after", common::arg(reply, "cursor")}});
  }
  return {{"name", c.name}, {"passed", passed}, {"received", std::move(received)}};
}

// Closes the session however the cases end; the close's own result or
// failure does not matter.
struct CloseSession {
  const DeviceSeam& seam;
  const json& session;
  ~CloseSession() {
    // An exception leaving a destructor would end the process, above all while a failed case is
    // already unwinding.
    try {
      seam.session("close", {{"session", session}});
    } catch (...) {
    }
  }
};

}  // namespace

// Compares without regard to ASCII case, so "AB-1" equals "ab-1". A missing board equals nothing,
// not even another missing one, which keeps a project without a board off the device.
bool same_board(const json& a, const json& b) {
  auto x = common::text(a);
  auto y = common::text(b);
  if (!x || !y || x->size() != y->size()) return false;
  for (std::size_t i = 0; i < x->size(); ++i) {
    if (lower_ascii((*x)[i]) != lower_ascii((*y)[i])) return false;
  }
  return true;
}

void test_device(const DeviceContext& context, Task& task, const Cancel& cancel) {
  if (!context.hardware) throw Error(kNoTestHardware);
  const json& hardware = *context.hardware;
  if (!same_board(common::arg(task.report, "board"), common::arg(hardware, "board"))) {
    throw Error("项目型号与配置的验收设备不一致。");
  }
  // Any open serial session keeps the flash from starting; a debugging
  // session would also refuse the stage's own later, so it is named now,
  // before anything is written to the device.
  if (context.seam.session_open()) throw Error(wdx::kSessionOpen);
  Steps steps(task, cancel);
  steps.set_state("flashing");
  // The task's uuid serves as the flash request id, and await_written polls the job under the same
  // id.
  context.seam.start_flash(task.dir, {{"port", common::arg(hardware, "flashPort")},
                                      {"port_identity", common::arg(hardware, "flashIdentity")},
                                      {"project_id", common::arg(task.report, "projectId")},
                                      {"request_id", task.uuid},
                                      {"verify_device", true}});
  await_written(context, task, steps);
  steps.set_state("testing_device");
  steps.pause(context.timings.settle);

  json connected = context.seam.session("connect", {{"port", common::arg(hardware, "testPort")},
                                                    {"portIdentity", common::arg(hardware, "testIdentity")},
                                                    {"baudRate", common::arg(hardware, "baudRate")}});
  json session = common::arg(connected, "session");
  // Declared after session, to which it holds a reference, so it is destroyed first. From here on
  // a failed case, an error or a cancellation also closes the session.
  CloseSession close{context.seam, session};
  task.report["deviceTests"] = json::array();
  for (const auto& c : task.cases) {
    json result = run_case(context, session, c, steps);
    bool passed = result["passed"] == true;
    task.report["deviceTests"].push_back(std::move(result));
    // Saved after each case, so results already obtained survive a later failure or shutdown.
    steps.save_report();
    if (!passed) {
      // Set before the throw: finish then records "failed" instead of "device_blocked" and saves
      // the flag. The remaining cases are not run.
      task.report["functionalFailure"] = true;
      throw Error(fmt::format("真机用例未通过：{}", c.name));
    }
  }
}

// The closures hold their own copies of the contexts, so the arguments need not outlive this call.
Stages stages(SimulatorContext simulator, DeviceContext device) {
  return {[simulator](Task& task, const Cancel& cancel) { simulate(simulator, task, cancel); },
          [device = std::move(device)](Task& task, const Cancel& cancel) { test_device(device, task, cancel); }};
}

}  // namespace wdx_acceptance
