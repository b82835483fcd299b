/*
 * Runs the device stage against a scripted flashing service and screen, and checks what it asks of
 * them, what it saves and how it ends. The fixture prepares a task in a temporary directory and
 * hands the stage callbacks into the Rig, which records calls and answers from its script. Sent
 * frames and their answers share one log that the stage reads by cursor. The last test puts the
 * same stage inside the service and checks the final state of the task.
 */
#include "wdx_acceptance/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "wdx/hex.h"
#include "wdx_acceptance/fixture.h"
#include "wdx_acceptance/reports.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whole frames that the report is compared with as text, so spacing and case count. The ACK's
// payload is 00 80 00, and the read report carries 01 F4, which is 500, for address 0x0100.
const std::string kHelloFrame = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8";
const std::string kWriteAck = "AA 55 01 00 04 F0 00 80 00 52 E4";
const std::string kReadReport = "AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8";

// A scripted flashing service and screen behind the stage's seam. The
// screen answers a sent frame after the given number of later reads (0:
// in the send's own reply); its log holds the stage's own frames too.
class Rig {
 public:
  struct Answer {
    int reads_later;
    std::string hex;
  };

  // The callbacks capture this, so the Rig must outlive the seam and stay at its address.
  // Assigning a new Rig to the same object keeps them valid.
  DeviceSeam seam() {
    return {[this](const fs::path& root, const json& request) {
              starts.push_back(request);
              start_root = root;
              if (start_error) throw common::Error(*start_error);
            },
            [this](const json& query) {
              job_queries.push_back(query);
              // Runs before the job is taken: the hook sees the report as saved after the previous
              // poll, and jobs.front() is the job this poll is about to return.
              if (on_job) on_job();
              if (jobs.empty()) throw common::Error("找不到此烧录任务。");
              json job = jobs.front();
              // The last job is kept and repeats, so a lone "running" entry goes on until the
              // stage's deadline; an empty queue is a job that cannot be found.
              if (jobs.size() > 1) jobs.pop_front();
              return job;
            },
            [this](std::string_view action, const json& body) { return session(std::string(action), body); },
            [this] { return session_open; }};
  }

  std::optional<std::string> start_error;
  std::deque<json> jobs{{{"state", "written"}, {"stage", "写入校验通过"}}};
  std::function<void()> on_job;
  std::map<std::string, std::vector<Answer>> answers;  // by the sent frame's hex, for its first send
  std::optional<std::string> connect_error;
  bool session_open = false;  // another user holds the service's session
  int fail_read = 0;  // the read (1, 2, ...) that fails; 0: none

  std::vector<json> starts;
  fs::path start_root;
  std::vector<json> job_queries;
  std::vector<std::string> actions;
  json connect_body;

 private:
  // Only send and read move the script on. Both end in the common tail that returns the log from
  // the caller's cursor, while connect and close leave the log and the pending answers alone.
  json session(const std::string& action, const json& body) {
    actions.push_back(action);
    if (action == "connect") {
      connect_body = body;
      if (connect_error) throw common::Error(*connect_error);
      return {{"session", "s-1"}};
    }
    if (action == "close") return {{"closed", true}};
    if (action == "read") {
      // Counts reads over the whole life of the Rig, starting at 1, so 0 never matches. The
      // failing read delivers nothing.
      if (++reads_ == fail_read) throw common::Error("WDX 串口读取失败。");
      deliver();
    }
    if (action == "send") {
      // Logged ahead of any answer, so the stage meets its own frame first and has to tell it
      // apart by direction.
      log_.push_back({{"direction", "tx"}, {"hex", body["hex"]}});
      auto script = answers.extract(body["hex"].get<std::string>());  // a frame sent again gets no answer
      if (script) pending_.insert(pending_.end(), script.mapped().begin(), script.mapped().end());
      deliver();
    }
    // Without "after" the caller gets the current end of the log and no frames. With after 2 and a
    // log of 5 it gets entries 2, 3 and 4 and the cursor 5.
    std::size_t after = body.contains("after") ? body["after"].get<std::size_t>() : log_.size();
    json frames = json::array();
    for (std::size_t i = after; i < log_.size(); ++i) frames.push_back(log_[i]);
    return {{"cursor", log_.size()}, {"frames", frames}};
  }
  void deliver() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Tests the count before lowering it. A count of 0 is delivered by the pass inside send; 1
      // becomes 0 there and is delivered by the next read.
      if (it->reads_later-- <= 0) {
        log_.push_back({{"direction", "rx"}, {"hex", it->hex}});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<json> log_;
  std::vector<Answer> pending_;
  int reads_ = 0;
};

class DeviceStage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qs-device-" + common::random_hex(6));
    task_.uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    task_.dir = task_dir(root_, task_.uuid);
    fs::create_directories(task_.dir);
    task_.cases = cases(wdx_acceptance_test::suite("basic")["cases"]);
    task_.hardware = true;
    task_.report = {{"projectId", "0123456789abcdef0123456789abcdef"}, {"board", "T6401"}, {"state", "waiting_device"}};
    context_.hardware = json{{"board", "t6401"},          {"flashPort", "/dev/cu.flash"}, {"testPort", "/dev/cu.test"},
                             {"flashIdentity", "F-1"},    {"testIdentity", nullptr},      {"baudRate", 115200}};
    context_.timings = {std::chrono::milliseconds(2000), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                        std::chrono::milliseconds(100), std::chrono::milliseconds(1)};
    // Keyed by the hex text of the decoded frame, which must equal what the stage sends letter for
    // letter. By default each case is answered in the send's own reply.
    for (const auto& c : task_.cases) rig_.answers[wdx::hex(c.send)] = {{0, answer_to(c)}};
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string answer_to(const Case& c) {
    switch (c.command()) {
      case kHandshake: return kHelloFrame;
      case kWrite: return kWriteAck;
      case kRead: return kReadReport;
      default: return "AA 55 01 00 04 F0 00 82 00 53 84";
    }
  }
  // Runs the stage; "passed" or the error's message.
  std::string run() {
    context_.seam = rig_.seam();
    try {
      test_device(context_, task_, cancel_);
    } catch (const common::Error& e) {
      return e.message();
    }
    return "passed";
  }
  // Read from disk, so a comparison with task_.report shows whether the stage saved its latest
  // change.
  json stored() { return json::parse(common::read_file(report_path(root_, task_.uuid))); }
  json passed_flags() {
    json flags = json::array();
    for (const auto& r : task_.report["deviceTests"]) flags.push_back(r["passed"]);
    return flags;
  }
  long count(const std::string& action) { return std::count(rig_.actions.begin(), rig_.actions.end(), action); }

  fs::path root_;
  Task task_;
  Rig rig_;
  DeviceContext context_;
  Cancel cancel_;
};

TEST_F(DeviceStage, FlashesThenPassesEveryCase) {
  EXPECT_EQ(run(), "passed");
  ASSERT_EQ(rig_.starts.size(), 1u);
  // The whole object is compared, so an added or missing key fails too. The task's uuid serves as
  // the request id, and the job is then polled by the same id.
  EXPECT_EQ(rig_.starts[0], (json{{"port", "/dev/cu.flash"}, {"port_identity", "F-1"},
                                  {"project_id", "0123456789abcdef0123456789abcdef"},
                                  {"request_id", task_.uuid}, {"verify_device", true}}));
  EXPECT_EQ(rig_.start_root, task_.dir);
  EXPECT_EQ(rig_.job_queries[0], (json{{"requestId", task_.uuid}}));
  EXPECT_EQ(rig_.connect_body, (json{{"port", "/dev/cu.test"}, {"portIdentity", nullptr}, {"baudRate", 115200}}));
  EXPECT_EQ(passed_flags(), json({true, true, true, true}));
  EXPECT_EQ(task_.report["deviceTests"][2], (json{{"name", "read temp"}, {"passed", true}, {"received", {kReadReport}}}));
  // A pass leaves this state in place; the stage itself does not write the final one.
  EXPECT_EQ(stored()["state"], "testing_device");
  EXPECT_EQ(stored()["deviceTests"], task_.report["deviceTests"]);
  EXPECT_EQ(stored()["flash"]["state"], "written");
  EXPECT_EQ(count("close"), 1);
  EXPECT_EQ(rig_.actions.back(), "close");
}

// Letter case is ignored for ASCII alone, so Ä and ä differ. A matching prefix is not enough, null
// does not match a name, and two empty names are equal.
TEST_F(DeviceStage, BoardsCompareByAsciiCaseAndLength) {
  struct {
    json report_board, configured;
    bool proceeds;
  } rows[] = {{"T6401", "t6401", true},      {"t6401", "t6401-lcd", false}, {nullptr, "t6401", false},
              {"Ä6401", "ä6401", false},    {"", "", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report_board.dump() + " / " + row.configured.dump());
    EXPECT_EQ(same_board(row.report_board, row.configured), row.proceeds);
  }
  task_.report["board"] = nullptr;
  EXPECT_EQ(run(), "项目型号与配置的验收设备不一致。");
  EXPECT_TRUE(rig_.starts.empty());
  context_.hardware.reset();
  EXPECT_EQ(run(), kNoTestHardware);
}

TEST_F(DeviceStage, TheJobIsPolledAndSavedUntilItEnds) {
  rig_.jobs = {{{"state", "running"}, {"step", 1}}, {{"state", "running"}, {"step", 2}}, {{"state", "written"}}};
  json previous;
  // At the second poll the file must hold the job of the first, step 1, which shows that each
  // answer is saved before the next query.
  rig_.on_job = [&] {
    if (!previous.is_null()) {
      EXPECT_EQ(stored()["flash"], previous);
    }
    EXPECT_EQ(stored()["state"], "flashing");
    previous = rig_.jobs.front();
  };
  EXPECT_EQ(run(), "passed");
  EXPECT_EQ(rig_.job_queries.size(), 3u);

  struct {
    std::string what;
    std::deque<json> jobs;
    std::string expected;
  } rows[] = {{"failed", {{{"state", "failed"}}}, "烧录失败或超时。"},
              {"running past the deadline", {{{"state", "running"}}}, "烧录失败或超时。"},
              {"not found", {}, "找不到此烧录任务。"}};
  context_.timings.flash_deadline = std::chrono::milliseconds(20);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig_ = Rig();
    rig_.jobs = row.jobs;
    EXPECT_EQ(run(), row.expected);
    EXPECT_TRUE(rig_.actions.empty());
  }
  // Left by the second row: neither the deadline nor the failed lookup after it replaces the last
  // job seen.
  EXPECT_EQ(stored()["flash"]["state"], "running");
}

TEST_F(DeviceStage, AStartOrAConnectThatFailsOpensNoSession) {
  // An open session is found before flashing, so the board has not been touched when the stage
  // gives up.
  rig_.session_open = true;
  EXPECT_EQ(run(), "已有 WDX 串口调试会话。");
  EXPECT_TRUE(rig_.starts.empty());
  EXPECT_TRUE(rig_.actions.empty());

  rig_ = Rig();
  rig_.start_error = "所选串口已断开。";
  EXPECT_EQ(run(), "所选串口已断开。");
  EXPECT_TRUE(rig_.actions.empty());
  EXPECT_TRUE(rig_.job_queries.empty());

  rig_ = Rig();
  rig_.connect_error = "已有 WDX 串口调试会话。";
  EXPECT_EQ(run(), "已有 WDX 串口调试会话。");
  EXPECT_EQ(rig_.actions, std::vector<std::string>{"connect"});
}

TEST_F(DeviceStage, ALateOrMissingAnswerFailsItsCase) {
  rig_.answers[wdx::hex(task_.cases[1].send)] = {{1000, kWriteAck}};
  EXPECT_EQ(run(), "真机用例未通过：write temp");
  // The failing case is recorded, and the two after it are not run.
  EXPECT_EQ(passed_flags(), json({true, false}));
  EXPECT_EQ(task_.report["deviceTests"][1]["received"], json::array());  // its own frame is "tx"
  EXPECT_EQ(task_.report["functionalFailure"], true);
  EXPECT_EQ(stored()["deviceTests"], task_.report["deviceTests"]);
  EXPECT_EQ(count("close"), 1);
}

TEST_F(DeviceStage, AnAnswerBeforeTheCasesCursorDoesNotCount) {
  // Two handshakes: the screen answers the first at once and once more
  // just before the second case takes its cursor, then never again.
  task_.cases = cases(json::array({{{"name", "first"}, {"send", wdx::hex(task_.cases[0].send)}, {"reply", kHello}},
                                   {{"name", "second"}, {"send", "AA 55 01 00 01 8F FE E4"}, {"reply", kHello}}}));
  // The first send itself lowers the second answer's count to 0, so the next read delivers it.
  // That send also uses up the script, and the second send of the same frame gets nothing.
  rig_.answers[wdx::hex(task_.cases[0].send)] = {{0, kHelloFrame}, {1, kHelloFrame}};
  EXPECT_EQ(run(), "真机用例未通过：second");
  EXPECT_EQ(task_.report["deviceTests"][0]["received"], json({kHelloFrame}));
  EXPECT_EQ(task_.report["deviceTests"][1]["received"], json::array());
}

TEST_F(DeviceStage, AReadErrorClosesTheSessionOnce) {
  rig_.fail_read = 3;  // in the second case
  EXPECT_EQ(run(), "WDX 串口读取失败。");
  EXPECT_EQ(count("close"), 1);
  EXPECT_FALSE(task_.report.contains("functionalFailure"));
}

TEST_F(DeviceStage, AFailedSaveEndsTheStage) {
  // A non-empty directory where the report belongs makes the save fail. The first save comes
  // before the flash, so nothing is started.
  fs::create_directories(report_path(root_, task_.uuid) / "in-the-way");
  EXPECT_EQ(run(), "Is a directory");
  EXPECT_TRUE(rig_.starts.empty());
}

TEST_F(DeviceStage, ACancelStopsAtTheNextWaitAndClosesTheSession) {
  context_.timings.case_deadline = std::chrono::minutes(10);
  context_.timings.read_poll = std::chrono::milliseconds(20);
  rig_.answers[wdx::hex(task_.cases[1].send)] = {};
  rig_.on_job = [&] { cancel_.set(); };  // the flash is written, and shutdown begins
  context_.seam = rig_.seam();
  EXPECT_THROW(test_device(context_, task_, cancel_), Cancelled);
  EXPECT_TRUE(rig_.actions.empty());
  EXPECT_EQ(stored()["state"], "flashing");  // ends where the cancel found it

  Cancel later;
  rig_ = Rig();
  for (const auto& c : task_.cases) rig_.answers[wdx::hex(c.send)] = {{0, answer_to(c)}};
  rig_.answers[wdx::hex(task_.cases[1].send)] = {};
  context_.seam = rig_.seam();
  // Cancels once the first result is on disk, while case 2 waits. Until then the stored report has
  // no deviceTests, and the lookup yields null with size 0.
  std::thread canceller([&] {
    while (stored()["deviceTests"].size() < 1) later.wait_for(std::chrono::milliseconds(5));
    later.set();
  });
  EXPECT_THROW(test_device(context_, task_, later), Cancelled);
  // The thread uses later and the fixture, so it has to end before either goes away.
  canceller.join();
  EXPECT_EQ(count("close"), 1);
}

// The device stage inside the service: how each way out of the stage ends
// the task.
TEST_F(DeviceStage, TheTaskEndsAsTheStageDid) {
  struct Row {
    std::string what;
    std::function<void(Rig&, DeviceContext&)> setup;
    std::string state, message;
    std::size_t results;
  };
  const std::string write_frame = wdx::hex(task_.cases[1].send);
  Row rows[] = {
      {"every case answered", [](Rig&, DeviceContext&) {}, "passed", "", 4},
      {"another board", [](Rig&, DeviceContext& c) { (*c.hardware)["board"] = "t6401-lcd"; }, "device_blocked",
       "项目型号与配置的验收设备不一致。", 0},
      {"a debugging session open", [](Rig& r, DeviceContext&) { r.session_open = true; }, "device_blocked",
       "已有 WDX 串口调试会话。", 0},
      {"the start refused", [](Rig& r, DeviceContext&) { r.start_error = "所选串口已断开。"; }, "device_blocked",
       "所选串口已断开。", 0},
      {"the job failed", [](Rig& r, DeviceContext&) { r.jobs = {{{"state", "failed"}}}; }, "device_blocked",
       "烧录失败或超时。", 0},
      {"the connect refused", [](Rig& r, DeviceContext&) { r.connect_error = "已有 WDX 串口调试会话。"; },
       "device_blocked", "已有 WDX 串口调试会话。", 0},
      {"a read failing while case 2 waits",
       [&](Rig& r, DeviceContext&) {
         // The ACK would come with the second read after the send, but the stage's third read
         // fails first, so the one result is that of case 1.
         r.answers[write_frame] = {{2, kWriteAck}};
         r.fail_read = 3;
       },
       "device_blocked", "WDX 串口读取失败。", 1},
      {"case 2 unanswered", [&](Rig& r, DeviceContext&) { r.answers[write_frame] = {}; }, "failed",
       "真机用例未通过：write temp", 2},
  };
  json suite = wdx_acceptance_test::suite("basic");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    for (const auto& c : task_.cases) rig.answers[wdx::hex(c.send)] = {{0, answer_to(c)}};
    DeviceContext context = context_;
    row.setup(rig, context);
    context.seam = rig.seam();
    json args = {{"request_id", common::uuid_v4()}, {"name", "wdx-screen.zip"}, {"board", "T6401"},
                 {"data", wdx_acceptance_test::base64(wdx_acceptance_test::project_zip("wdx-screen"))},
                 {"uart_id", suite["uart_id"]}, {"cases", suite["cases"]}, {"mode", "hardware"}};
    std::string id = args["request_id"];
    // The first stage does nothing, which leaves the device stage to decide the outcome. That one
    // refers to context and rig, so the service must be gone before they are.
    auto service = std::make_unique<Acceptance>(
        root_, Stages{[](Task&, const Cancel&) {}, [&context](Task& task, const Cancel& cancel) {
                        test_device(context, task, cancel);
                      }});
    service->submit(args, nullptr);
    json report;
    // An unset Cancel serves as a 5 ms sleep between polls until one of the three end states
    // shows.
    for (Cancel never;; never.wait_for(std::chrono::milliseconds(5))) {
      report = service->read(id);
      if (report["state"] == "passed" || report["state"] == "failed" || report["state"] == "device_blocked") break;
    }
    service.reset();  // joins the device thread before the rig is looked at
    EXPECT_EQ(report["state"], row.state);
    // The defaults here and below let a report without a message or without deviceTests match an
    // empty text and a count of 0.
    EXPECT_EQ(report.value("message", ""), row.message);
    EXPECT_EQ(report.value("deviceTests", json::array()).size(), row.results);
    EXPECT_EQ(report.contains("functionalFailure"), row.state == "failed");
    bool connected = !rig.actions.empty();
    // The rig records connect before it refuses, so actions alone does not prove a session; a
    // refused connect must have no close, an accepted one exactly one.
    EXPECT_EQ(std::count(rig.actions.begin(), rig.actions.end(), "close"),
              connected && !rig.connect_error ? 1 : 0);
  }
}

}  // namespace
}  // namespace wdx_acceptance
