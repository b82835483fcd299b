/*
 * Drives the acceptance service through its queue, worker threads and report files, with the
 * simulator and device stages replaced by fakes that hold each task until the test releases it. A
 * test submits tasks, waits until a known set of them is inside a stage, lets one go with an
 * outcome and reads the stored report for the state that followed. An outcome serves one stage, so
 * a hardware task that passes the simulator needs a second one for the device. Each test works in
 * its own temporary directory.
 */
#include "wdx_acceptance/acceptance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "project/zip_writer.h"
#include "wdx/hex.h"
#include "wdx_acceptance/case_builders.h"
#include "wdx_acceptance/fixture.h"
#include "wdx_acceptance/reports.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wdx_acceptance_test::frame;

json temp_dictionary() {
  return {{"protocol", "WDX"},
          {"version", 1},
          {"variables", {{{"name", "temp"}, {"address", 0x0100}, {"type", "I16"}}}},
          {"pages", {{{"name", "main"}, {"index", 1}}}}};
}

json suite() {
  // Starts with 01 00, the address 0x0100 of `temp` in the dictionary, and ends with 01 F4, the
  // value 500. The suite writes this entry and then expects the same bytes back from the read.
  const wdx::Bytes entry{0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0xF4};
  return json::array({{{"name", "handshake"}, {"send", frame(0x8F, {})}, {"reply", 0xA2}},
                      {{"name", "write temp"}, {"send", frame(0x80, entry)}, {"reply", 0xF0}, {"payload", "00 80 00"}},
                      {{"name", "read temp"}, {"send", frame(0x81, {0x01, 0x00})}, {"reply", 0xA1},
                       {"payload", wdx::hex(entry)}}});
}

// Each call gets a new request id, so two calls are two submissions even with the same code.
// `code` goes into main.lua and so changes the archive. Without a "mode" the task runs as a
// simulation.
json arguments(const std::string& code = "-- v1") {
  project::ZipWriter zip;
  zip.add("main.lua", "PROJECT = \"screen\"\nVERSION = \"1.0.0\"\n" + code + "\nsys.run()\n");
  zip.add("screen.wdx.json", temp_dictionary().dump());
  return {{"request_id", common::uuid_v4()}, {"data", wdx_acceptance_test::base64(zip.finish())}, {"name", "screen.zip"},
          {"board", "Vyx6207"}, {"uart_id", 1}, {"cases", suite()}};
}

// Stages that record their calls and hold each task until the test lets
// it go with an outcome.
class FakeStages {
 public:
  // After a device stage `fail` ends as device_blocked and `functional_fail`, which marks the
  // report first, as failed. `throw_other` throws something that is not a common::Error, and the
  // task ends as interrupted.
  enum class Outcome { pass, fail, functional_fail, throw_other };

  Stage stage(std::string kind) {
    return [this, kind](Task& task, const Cancel& cancel) {
      std::unique_lock lock(mutex_);
      running_.insert(task.uuid);
      // A second task arriving before the first one's decrement means two device stages ran at
      // once. The flag is never cleared, so a test can check it at its end.
      if (kind == "device" && ++devices_ > 1) overlapped_ = true;
      calls_.push_back(kind + " " + task.uuid);
      changed_.notify_all();
      while (!outcomes_.contains(task.uuid)) {
        // Released while waiting, or `let` and the other stages could not get in. An outcome is
        // therefore noticed after 20 ms or so, not at once.
        lock.unlock();
        bool cancelled = cancel.wait_for(std::chrono::milliseconds(20));
        lock.lock();
        if (cancelled) {
          running_.erase(task.uuid);
          if (kind == "device") --devices_;
          ++cancelled_;
          changed_.notify_all();
          throw Cancelled{};
        }
      }
      Outcome outcome = outcomes_[task.uuid];
      // Used up here, so the device stage of the same task waits for an outcome of its own.
      outcomes_.erase(task.uuid);
      running_.erase(task.uuid);
      if (kind == "device") --devices_;
      changed_.notify_all();
      if (kind == "device") task.report["state"] = "flashing";
      if (outcome == Outcome::functional_fail) {
        task.report["state"] = "testing_device";
        task.report["functionalFailure"] = true;
      }
      if (outcome == Outcome::throw_other) throw std::runtime_error("boom");
      if (outcome != Outcome::pass) throw common::Error(kind + " failed");
    };
  }
  // May come before the stage starts; the outcome is then kept for it. There is room for one per
  // task, and a second call before the first is used replaces it.
  void let(const std::string& uuid, Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[uuid] = outcome;
    changed_.notify_all();
  }
  // Waits for exactly this set: an extra running task keeps it waiting just as a missing one does.
  // There is no time limit, so a task that never starts hangs the test.
  void wait_running(const std::set<std::string>& expected) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == expected; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  bool device_stages_overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> running_;
  std::map<std::string, Outcome> outcomes_;
  std::vector<std::string> calls_;
  int cancelled_ = 0;
  int devices_ = 0;
  bool overlapped_ = false;
};

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qs-acceptance-" + common::random_hex(6));
    fs::create_directories(root_);
    service_ = std::make_unique<Acceptance>(root_, Stages{fake_.stage("simulate"), fake_.stage("device")});
  }
  void TearDown() override {
    // The service goes first, so its workers are gone before the directory they write to is
    // removed.
    service_.reset();
    fs::remove_all(root_);
  }

  json submit(const json& args) { return service_->submit(args, nullptr); }

  // Submits `count` tasks in order ("hardware" ones when `hardware`) and
  // answers their request ids.
  std::vector<std::string> submit_tasks(int count, bool hardware = false) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      json args = arguments("-- task " + std::to_string(i));
      if (hardware) args["mode"] = "hardware";
      ids.push_back(args["request_id"]);
      submit(args);
    }
    return ids;
  }
  std::string error_of(const json& args) {
    try {
      submit(args);
    } catch (const common::Error& e) {
      return e.message();
    }
    return "accepted";
  }
  // Waits until the stored report of `uuid` reads `state`.
  json wait_state(const std::string& uuid, const std::string& state) {
    for (;;) {
      json report = service_->read(uuid);
      if (report["state"] == state) return report;
      // A final state other than the awaited one will not change any more, so it is recorded as a
      // failure and returned; otherwise this loop would run forever.
      if (report["state"] == "interrupted" || report["state"] == "failed" || report["state"] == "passed" ||
          report["state"] == "simulation_passed" || report["state"] == "device_blocked") {
        EXPECT_EQ(report["state"], state);
        return report;
      }
      Cancel never;
      never.wait_for(std::chrono::milliseconds(5));
    }
  }
  // Reports and task directories; a worker's save may briefly add a ".tmp" file.
  std::size_t entries() {
    if (!fs::exists(root_ / kReportsDir)) return 0;
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(root_ / kReportsDir)) {
      if (!e.path().filename().string().starts_with(".tmp")) ++count;
    }
    return count;
  }

  fs::path root_;
  FakeStages fake_;
  std::unique_ptr<Acceptance> service_;
};

TEST_F(AcceptanceTest, QueuedReportThenTheSameSubmissionAgain) {
  json args = arguments();
  std::string id = args["request_id"];
  json report = submit(args);
  EXPECT_EQ(report["state"], "queued");
  EXPECT_EQ(report["attempt"], 1);
  EXPECT_EQ(report["previousRun"], nullptr);
  EXPECT_EQ(report["board"], "Vyx6207");
  EXPECT_EQ(report["revision"], report["projectId"]);
  EXPECT_EQ(report["suite"]["mode"], "simulation");
  EXPECT_EQ(report["suite"]["uart"], 1);
  EXPECT_TRUE(fs::exists(task_dir(root_, id) / report["projectId"].get<std::string>() / "project.json"));
  fake_.wait_running({id});

  json again = args;
  again["request_id"] = common::canonical_uuid(id).value();
  // The repeat spells its id and frames in canonical form, still counts as the same submission and
  // answers the same run.
  for (auto& c : again["cases"]) c["send"] = wdx::hex(wdx::decode(c["send"].get<std::string>()));
  EXPECT_EQ(submit(again)["runId"], id);
  json changed = args;
  changed["cases"][2]["name"] = "other";
  EXPECT_EQ(error_of(changed), "请求编号已绑定其他提交。");
  fake_.let(id, FakeStages::Outcome::pass);
  wait_state(id, "simulation_passed");
  EXPECT_EQ(fake_.calls(), std::vector<std::string>{"simulate " + id});
  EXPECT_EQ(submit(args)["state"], "simulation_passed");
}

TEST_F(AcceptanceTest, ChecksInOrderAndNothingLeftOnRefusal) {
  auto with = [](std::function<void(json&)> f) {
    json args = arguments();
    f(args);
    return args;
  };
  // A mode that is not text counts as absent, while unknown text is refused. UART 127 is still
  // accepted; 128, -1, 1.5 and text are not.
  struct {
    std::string what;
    json args;
    std::string expected;
  } rows[] = {
      {"no request id", with([](json& a) { a.erase("request_id"); }), "请提供任务 UUID。"},
      {"uart 127", with([](json& a) { a["uart_id"] = 127; }), "accepted"},
      {"mode null", with([](json& a) { a["mode"] = nullptr; }), "accepted"},
      {"mode 5", with([](json& a) { a["mode"] = 5; }), "accepted"},
      {"mode Hardware", with([](json& a) { a["mode"] = "Hardware"; }), "验收模式无效。"},
      {"uart 128", with([](json& a) { a["uart_id"] = 128; }), "请指定屏端 UART 编号。"},
      {"uart -1", with([](json& a) { a["uart_id"] = -1; }), "请指定屏端 UART 编号。"},
      {"uart 1.5", with([](json& a) { a["uart_id"] = 1.5; }), "请指定屏端 UART 编号。"},
      {"uart text", with([](json& a) { a["uart_id"] = "1"; }), "请指定屏端 UART 编号。"},
      {"bad uart and no dictionary",
       with([](json& a) {
         // With both the archive and the UART number wrong, the missing dictionary is what gets
         // reported, so it is checked first.
         project::ZipWriter zip;
         zip.add("main.lua", "sys.run()");
         a["data"] = wdx_acceptance_test::base64(zip.finish());
         a["uart_id"] = "x";
       }),
       "请提交项目 .wdx.json。"},
      {"bad cases", with([](json& a) { a["cases"].erase(0); }), "验收用例需要包含握手。"},
  };
  std::size_t accepted = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(error_of(row.args), row.expected);
    if (row.expected == "accepted") ++accepted;
    // Rows two to four are accepted and bring the count to 6, where it stays while the later rows
    // are refused.
    EXPECT_EQ(entries(), 2 * accepted);  // a report and a task directory per accepted task
  }
}

TEST_F(AcceptanceTest, RepairChain) {
  json first = arguments("-- v1");
  std::string id = first["request_id"];
  submit(first);
  fake_.let(id, FakeStages::Outcome::fail);
  json failed = wait_state(id, "failed");
  EXPECT_EQ(failed["message"], "simulate failed");

  auto repair = [&](const std::string& previous, const std::string& code) {
    json args = arguments(code);
    args["previous_run"] = previous;
    return args;
  };
  EXPECT_EQ(error_of(repair(id, "-- v1")), "请提交修正后的代码。");
  json other_board = repair(id, "-- v2");
  other_board["board"] = "Other";
  EXPECT_EQ(error_of(other_board), "请沿用上一轮的项目名称、型号、模式及验收用例。");

  std::string previous = id;
  // Attempt 1 is the original, so the repairs are attempts 2, 3 and 4, each naming the run before
  // it, which must have failed first. A repair of attempt 4 would be the fifth and is refused.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    json args = repair(previous, "-- v" + std::to_string(attempt));
    json report = submit(args);
    EXPECT_EQ(report["attempt"], attempt);
    EXPECT_EQ(report["previousRun"], previous);
    if (attempt == 2) {
      // The new task still runs here: it cannot be repaired yet.
      EXPECT_EQ(error_of(repair(args["request_id"], "-- other")), "请沿用上一轮的项目名称、型号、模式及验收用例。");
      // The same repair sent again is a retry even with the previous id in upper case: it answers
      // the existing run instead of being refused as a second follow-up.
      json retry = args;
      std::string upper = previous;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      retry["previous_run"] = upper;
      EXPECT_EQ(submit(retry)["runId"], args["request_id"]);
    }
    previous = args["request_id"];
    fake_.let(previous, FakeStages::Outcome::fail);
    wait_state(previous, "failed");
  }
  EXPECT_EQ(error_of(repair(previous, "-- v5")), "已达到三轮自动修复上限。");
  // The first run was already repaired by attempt 2, so the chain cannot fork.
  EXPECT_EQ(error_of(repair(id, "-- v9")), "此任务已有后续验收记录。");

  // With a report that is not JSON in the directory this repair stays refused, whatever the
  // message, but a submission naming no previous run still gets in.
  common::atomic_write(root_ / kReportsDir / "x.json", "not json");
  EXPECT_NE(error_of(repair(id, "-- v9")), "accepted");
  EXPECT_EQ(error_of(arguments("-- fresh")), "accepted");
}

TEST_F(AcceptanceTest, TwoSimulatorStagesAtOnceAndOneDeviceStage) {
  std::vector<std::string> ids = submit_tasks(3, true);
  fake_.wait_running({ids[0], ids[1]});
  EXPECT_EQ(service_->read(ids[2])["state"], "queued");
  EXPECT_EQ(service_->read(ids[0])["state"], "simulating");

  fake_.let(ids[0], FakeStages::Outcome::pass);
  fake_.wait_running({ids[0], ids[1], ids[2]});  // 0 in its device stage, 2 simulating
  fake_.let(ids[1], FakeStages::Outcome::pass);
  wait_state(ids[1], "waiting_device");  // device thread busy with task 0
  fake_.let(ids[0], FakeStages::Outcome::fail);
  json blocked = wait_state(ids[0], "device_blocked");
  EXPECT_EQ(blocked["message"], "device failed");
  // Task 1 may still be waiting for the device thread; the outcome is kept until its stage starts.
  fake_.let(ids[1], FakeStages::Outcome::functional_fail);
  EXPECT_EQ(wait_state(ids[1], "failed")["message"], "device failed");
  fake_.let(ids[2], FakeStages::Outcome::throw_other);
  wait_state(ids[2], "interrupted");
  EXPECT_FALSE(fake_.device_stages_overlapped());
}

TEST_F(AcceptanceTest, AHardwareTaskLeavingTheSimulatorLetsTheWaitingTaskIn) {
  std::vector<std::string> ids = submit_tasks(4, true);
  fake_.wait_running({ids[0], ids[1]});
  fake_.let(ids[0], FakeStages::Outcome::pass);
  fake_.wait_running({ids[0], ids[1], ids[2]});  // 0 on the device, 2 took its simulator thread
  EXPECT_EQ(service_->read(ids[3])["state"], "queued");
  fake_.let(ids[1], FakeStages::Outcome::pass);
  wait_state(ids[1], "waiting_device");
  fake_.wait_running({ids[0], ids[2], ids[3]});
  // 0's device stage, the simulator stages of 2 and 3, and 1's device stage when its turn comes.
  for (const auto& id : ids) fake_.let(id, FakeStages::Outcome::pass);
  for (std::size_t i = 0; i < 2; ++i) wait_state(ids[i], "passed");
  // A task held in the fake device stage still reads waiting_device, because the fake sets
  // "flashing" after it is let go. The wait therefore works for the task on the device and for the
  // one behind it.
  for (std::size_t i = 2; i < 4; ++i) wait_state(ids[i], "waiting_device");  // in either order
  // Given after the wait, which shows that the simulator outcome was used up; any earlier, this
  // one could have replaced it.
  for (std::size_t i = 2; i < 4; ++i) fake_.let(ids[i], FakeStages::Outcome::pass);
  for (std::size_t i = 2; i < 4; ++i) wait_state(ids[i], "passed");
  EXPECT_FALSE(fake_.device_stages_overlapped());
}

TEST_F(AcceptanceTest, AFailedFinalSaveIsReportedAndTheNextTaskRuns) {
  std::vector<std::string> ids = submit_tasks(3);  // a task holding the other thread, the one whose save fails, the next
  fake_.wait_running({ids[0], ids[1]});
  fs::remove(report_path(root_, ids[1]));
  // A directory with something in it cannot be replaced by a file, so saving the final report of
  // task 1 fails.
  fs::create_directories(report_path(root_, ids[1]) / "in-the-way");
  testing::internal::CaptureStderr();
  fake_.let(ids[1], FakeStages::Outcome::pass);
  fake_.let(ids[2], FakeStages::Outcome::pass);  // on the thread that failed to save
  // Task 0 still holds the other thread, so task 2 can finish only if this thread survived the
  // failed save.
  wait_state(ids[2], "simulation_passed");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("WDX acceptance: ")) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  fake_.let(ids[0], FakeStages::Outcome::pass);
  wait_state(ids[0], "simulation_passed");
}

TEST_F(AcceptanceTest, ShutdownCancelsRunningStagesAndKeepsStates) {
  std::vector<std::string> ids = submit_tasks(3);
  fake_.wait_running({ids[0], ids[1]});
  service_->shutdown();
  EXPECT_EQ(fake_.cancelled(), 2);
  // The files keep the states from before the shutdown, while `read` answers interrupted for a
  // task that was left unfinished.
  EXPECT_EQ(common::read_file(report_path(root_, ids[0])).find("\"simulating\"") != std::string::npos, true);
  EXPECT_EQ(common::read_file(report_path(root_, ids[2])).find("\"queued\"") != std::string::npos, true);
  for (const auto& id : ids) EXPECT_EQ(service_->read(id)["state"], "interrupted");
}

TEST_F(AcceptanceTest, ShutdownDuringADeviceStageWritesNothingAndARestartReadsInterrupted) {
  std::vector<std::string> ids = submit_tasks(5, true);
  fake_.wait_running({ids[0], ids[1]});
  fake_.let(ids[0], FakeStages::Outcome::pass);
  fake_.wait_running({ids[0], ids[1], ids[2]});  // 0 on the device
  fake_.let(ids[1], FakeStages::Outcome::pass);
  wait_state(ids[1], "waiting_device");
  fake_.wait_running({ids[0], ids[2], ids[3]});  // 4 still queued
  std::map<std::string, std::string> before;
  for (const auto& id : ids) before[id] = common::read_file(report_path(root_, id));
  EXPECT_EQ(json::parse(before[ids[4]])["state"], "queued");

  service_->shutdown();
  // Three stages were running: task 0 on the device, tasks 2 and 3 in the simulator. Task 1 was
  // between stages and task 4 still queued, so neither had a stage to cancel.
  EXPECT_EQ(fake_.cancelled(), 3);
  for (const auto& id : ids) EXPECT_EQ(common::read_file(report_path(root_, id)), before[id]) << id;
  EXPECT_EQ(fake_.calls().size(), 5u);  // nothing started after the cancel

  // The old service is destroyed before a new one takes over the directory. The new one never ran
  // these tasks and has just the files to go by.
  service_.reset();
  service_ = std::make_unique<Acceptance>(root_, Stages{fake_.stage("simulate"), fake_.stage("device")});
  for (const auto& id : ids) EXPECT_EQ(service_->read(id)["state"], "interrupted") << id;
}

}  // namespace
}  // namespace wdx_acceptance
