// The acceptance service: accepts serial-screen submissions, keeps their
// reports and runs each task in the background on threads of its own: two
// simulator threads (at most two simulator stages at once) and one device
// thread (one device stage at a time). Accepted tasks wait in submission
// order without holding a thread.
//
// Locks: `submit_lock_` for one whole submit call; `mutex_` for the queues,
// the live set and the cancel flag (never held while a stage runs or a file
// is written). Stages receive the cancel flag and must return soon after
// it is set, throwing Cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wdx_acceptance/cases.h"

namespace wdx_acceptance {

// Thrown by a stage that saw the cancel flag: the task keeps its last
// saved state.
struct Cancelled {};

// The service's cancel flag, set once at shutdown; stages wait on it.
class Cancel {
 public:
  void set();
  bool is_set() const;
  // Waits up to `timeout`; true when the flag is set (at once or meanwhile).
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

struct Task {
  std::string uuid;            // hyphenated lower case
  std::filesystem::path dir;   // the task directory, the stages' workspace root
  unsigned uart = 0;
  std::vector<Case> cases;
  bool hardware = false;
  nlohmann::json report;
  std::shared_ptr<void> keep_alive;  // what the stages use, held until the task ends
};

// A stage changes the report (never saving it, except the device stage,
// which saves through `save` after each change) and throws common::Error
// when the task fails.
using Stage = std::function<void(Task& task, const Cancel& cancel)>;

struct Stages {
  Stage simulate;
  Stage test_device;
};

class Acceptance {
 public:
  // Starts the worker threads; a failure to start one throws.
  Acceptance(std::filesystem::path root, Stages stages);
  ~Acceptance();
  Acceptance(const Acceptance&) = delete;
  Acceptance& operator=(const Acceptance&) = delete;

  // Validates `arguments`, stores the project and the "queued" report and
  // queues the task; returns the report. The same submission again returns
  // the stored report. `keep_alive` is held by the task until it ends.
  nlohmann::json submit(const nlohmann::json& arguments, std::shared_ptr<void> keep_alive);

  // The report of "run_id" `id`; running states of tasks this process does
  // not run read "interrupted".
  nlohmann::json read(const nlohmann::json& id) const;

  // Cancels the running stages at once, without waiting for them: called
  // when shutdown begins, so no stage goes on to a later step meanwhile.
  void cancel();

  // Cancels the running stages, drops the queued tasks (they keep their
  // saved state) and joins the threads. Idempotent.
  void shutdown();

 private:
  void simulator_loop();
  void device_loop();
  std::optional<Task> next(std::deque<Task>& queue);
  void run_simulation(Task& task);
  void run_device(Task& task);
  void finish(Task& task, std::exception_ptr error);
  void guarded(Task& task, void (Acceptance::*body)(Task&));
  void release(const std::string& uuid);
  bool running_here(const std::string& uuid) const;
  nlohmann::json settle_attempt(const nlohmann::json& arguments, const nlohmann::json& record,
                                const nlohmann::json& suite) const;

  const std::filesystem::path root_;
  const Stages stages_;
  std::mutex submit_lock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> simulator_queue_;
  std::deque<Task> device_queue_;
  std::set<std::string> live_;
  Cancel cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace wdx_acceptance
