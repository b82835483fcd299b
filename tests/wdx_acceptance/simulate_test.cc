/*
 * Tests the simulation stage, from its text handling up to the whole service. The first tests need
 * no engine: they check the Lua harness and how log lines become results. The fixture's tests
 * store a project, run the stage and look at the report left in the task. Frames of the cases go
 * into the harness as escapes, the harness logs what the project writes as WDX_TEST_TX lines with
 * a step number, and that number leads each line back to its case. One temporary directory per
 * test serves as project store, place of the run folders and lab directory.
 */
#include "wdx_acceptance/simulate.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/random.h"
#include "preview/fixture.h"
#include "preview/previews.h"
#include "preview/remover.h"
#include "project/import.h"
#include "project/store.h"
#include "wdx/hex.h"
#include "wdx_acceptance/device.h"
#include "wdx_acceptance/fixture.h"

namespace wdx_acceptance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One case expects a reply command alone, the other a command and a payload. The seven payload
// bytes are address 0x0100, type 0x05, length 2 and the value 0x01F4, which is 500.
std::vector<Case> two_cases() {
  const wdx::Bytes entry{0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0xF4};
  return cases(json::array(
      {{{"name", "handshake"}, {"send", wdx::hex(wdx::protocol::build_frame(0x8F, {}))}, {"reply", 0xA2}},
       {{"name", "read temp"}, {"send", wdx::hex(wdx::protocol::build_frame(0x81, wdx::Bytes{0x01, 0x00}))},
        {"reply", 0xA1}, {"payload", wdx::hex(entry)}}}));
}

TEST(AcceptanceHarness, OneLineWithEveryFrameAsDecimalEscapes) {
  std::string script = harness(3, two_cases());
  // The project's first line is put right behind the harness, so a newline in it would shift the
  // line numbers in the engine's messages.
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_TRUE(script.starts_with("do ")) << script;
  EXPECT_TRUE(script.ends_with(" end ")) << script;  // the project's first line follows
  EXPECT_NE(script.find("local port=3 "), std::string::npos);
  // In decimal, \170\085 is AA 55 and \143 is 0x8F. The \000\001 before it is the length, which
  // counts the command byte and its data: 1 here, and 3 for the read below with its two address
  // bytes.
  EXPECT_NE(script.find("local packets={\"\\170\\085\\001\\000\\001\\143"), std::string::npos) << script;
  EXPECT_NE(script.find("\",\"\\170\\085\\001\\000\\003\\129\\001\\000"), std::string::npos) << script;
  EXPECT_NE(script.find("\"WDX_TEST_TX \"..step..\" \""), std::string::npos);
}

TEST(AcceptanceHarness, ResultsFromMarkerLines) {
  auto list = two_cases();
  std::string hello = wdx::hex(wdx::protocol::build_frame(0xA2, wdx::Bytes{1, 0x31, 0x2E, 0x30, 0, 0}));
  // Differs from the expected payload in the last byte alone, F5 for F4, so the right command with
  // a wrong value must fail.
  std::string report = wdx::hex(wdx::protocol::build_frame(0xA1, wdx::Bytes{0x01, 0x00, 0x05, 0x00, 0x02, 0x01, 0xF5}));
  // Steps count from 1, so with two cases the steps 0 and 3 belong to none, and a number too large
  // for an integer must be skipped rather than throw. So must an entry that is no string. Step 002
  // is read as 2, its AA is kept although it is no whole frame, and the blanks after the first
  // line are dropped.
  json logs = {"[12:00:00][1] I/user.wdx_acceptance WDX_TEST_TX 1 " + hello + "  ",
               "[12:00:01][1] I/user.wdx_acceptance WDX_TEST_TX 2 " + report,
               "WDX_TEST_TX 0 " + hello,
               "WDX_TEST_TX 3 " + hello,
               "WDX_TEST_TX 99999999999999999999999 " + hello,
               "WDX_TEST_TX 002 AA",
               42};
  json results = results_from_logs(logs, list);
  EXPECT_EQ(results, (json{{{"name", "handshake"}, {"passed", true}, {"received", {hello}}},
                           {{"name", "read temp"}, {"passed", false}, {"received", {report, "AA"}}}}));

  // The level and the user tag are matched in either case, but just one blank may stand between
  // the brackets and the level.
  struct {
    std::string line;
    bool error;
  } rows[] = {{"[a][b] E/user.screen oops", true},       {"[a][b] e/USER.screen", true},
              {"stack traceback:", true},                {"LUA PANIC: x", true},
              {"[a][b]  E/user.screen two blanks", false}, {"[a][b] I/user.screen fine", false}};
  for (const auto& row : rows) EXPECT_EQ(is_error_line(row.line), row.error) << row.line;
}

TEST(AcceptanceSimulate, MissingEngineFailsWithTheStartsMessage) {
  fs::path dir = fs::temp_directory_path() / ("qs-acceptance-" + common::random_hex(6));
  fs::create_directories(dir);
  // No project with this id is stored in the directory, yet the error expected is the engine's:
  // the engine has to be looked for before the project is needed.
  Task task{"67e55044-10b1-426f-9247-bb680e5fe0c8", dir, 1, two_cases(), false,
            {{"projectId", "0123456789abcdef0123456789abcdef"}}, nullptr};
  Cancel cancel;
  SimulatorContext context{dir / "no-engine", dir / "libs", dir / "no-tool"};
  try {
    simulate(context, task, cancel);
    ADD_FAILURE() << "simulated";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), preview::kEngineMissing);
  }
  EXPECT_FALSE(task.report.contains("simulation"));
  fs::remove_all(dir);
}

// The stage against the stand-in engine and the lab's analysis tool.
class RealSimulation : public ::testing::Test {
 protected:
  // The environment variable holds for the whole process, so each setup points it to the directory
  // of its own test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qs-acceptance-" + common::random_hex(6));
    fs::create_directories(dir_);
    fs::path pc = wdx_acceptance_test::engine_dir();
    context_ = {pc / "quelor-lua", pc / "libs", wdx_acceptance_test::source_dir() / "tools" / "lab" / "quelor-cli"};
    // The lab's tool analyses projects with an empty lab description.
    common::atomic_write(dir_ / "lab.json", "{}");
    ::setenv("QUELOR_LAB", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The ended run's folder may still be on its way out.
    preview::remover().wait_idle();
    fs::remove_all(dir_);
  }

  // A task of the stored project `zip` with the cases of `suite`.
  Task task(const std::string& zip, const json& suite) {
    auto prepared = project::prepare_bytes(zip, "wdx-screen.zip", "", std::nullopt);
    // The project is stored under the id in its record, and the task below names the same id,
    // which is how the stage finds it.
    project::store(dir_, prepared.record, prepared.archive);
    return Task{"67e55044-10b1-426f-9247-bb680e5fe0c8", dir_, suite["uart_id"].get<unsigned>(),
                cases(suite["cases"]), false, {{"projectId", prepared.record["id"]}}, nullptr};
  }
  // Runs the stage; "passed" or the error's message.
  std::string outcome(Task& task) {
    Cancel cancel;
    try {
      simulate(context_, task, cancel);
    } catch (const common::Error& e) {
      return e.message();
    }
    return "passed";
  }
  // Checked right after the stage returns: by then no folder may be left under a run name, even if
  // the removal itself is still going on.
  int run_dirs() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) count += entry.path().filename().string().starts_with("run-");
    return count;
  }
  static json passed_flags(const json& report) {
    json flags = json::array();
    for (const auto& r : report["simulation"]) flags.push_back(r["passed"]);
    return flags;
  }

  fs::path dir_;
  SimulatorContext context_;
};

TEST_F(RealSimulation, TheScreenPassesTheBasicSuite) {
  json suite = wdx_acceptance_test::suite("basic");
  Task t = task(wdx_acceptance_test::project_zip("wdx-screen"), suite);
  EXPECT_EQ(outcome(t), "passed") << t.report.dump(2);
  EXPECT_EQ(passed_flags(t.report), json({true, true, true, true}));
  // Index 2 is the read. Its length 00 08 covers A1 and the seven bytes of the entry, whose 01 F4
  // is the 500 that the case before it wrote.
  EXPECT_EQ(t.report["simulation"][2]["received"], json({"AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8"}));
  EXPECT_EQ(t.report["simulation"][3]["name"], "page 1");
  EXPECT_EQ(t.report["validation"]["status"], "passed");
  EXPECT_FALSE(t.report["simulatorLogs"].empty());
  EXPECT_EQ(run_dirs(), 0);
}

TEST_F(RealSimulation, FaultyProjectsFail) {
  json basic = wdx_acceptance_test::suite("basic");
  json other_port = basic;
  other_port["uart_id"] = 2;
  struct {
    std::string project;
    json suite;
    // One flag for each case, in order; null accepts either result.
    json passed;
  } rows[] = {
      {"wdx-screen-buggy", basic, {true, true, false, true}},
      {"wdx-screen", other_port, {false, false, false, false}},  // nothing fed
      // The error line comes just before the last answer, so whether that
      // answer's marker made the last poll is up to the engine's timing.
      {"wdx-screen-panic", basic, {true, true, true, nullptr}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.project + " on UART " + row.suite["uart_id"].dump());
    Task t = task(wdx_acceptance_test::project_zip(row.project), row.suite);
    auto started = std::chrono::steady_clock::now();
    // An error line in the logs fails the stage too, even when all cases passed, as they may for
    // the panic project.
    EXPECT_EQ(outcome(t), kSimulationFailed);
    json flags = passed_flags(t.report);
    // An assertion that stops the test, because the loop below indexes both arrays by the same
    // count.
    ASSERT_EQ(flags.size(), row.passed.size()) << t.report.dump(2);
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (!row.passed[i].is_null()) {
        EXPECT_EQ(flags[i], row.passed[i]) << "case " << i + 1 << t.report.dump(2);
      }
    }
    if (row.project == "wdx-screen-panic") {
      EXPECT_NE(t.report["simulatorLogs"].dump().find("E/user.screen page switch animation missing"), std::string::npos);
    }
    if (row.project == "wdx-screen-buggy") {
      // The value is 01 F5, 501 where 500 was written: a whole frame with a wrong payload is still
      // listed as received.
      EXPECT_EQ(t.report["simulation"][2]["received"], json({"AA 55 01 00 08 A1 01 00 05 00 02 01 F5 37 68"}));
    }
    if (row.suite["uart_id"] == 2) {
      EXPECT_EQ(t.report["simulatorLogs"].dump().find("WDX_TEST_TX"), std::string::npos);
      // Without a single answer the stage has to end by itself, not by running into the deadline.
      EXPECT_LT(std::chrono::steady_clock::now() - started, context_.deadline);
    }
    EXPECT_EQ(run_dirs(), 0);
  }
}

TEST_F(RealSimulation, ASyntaxErrorFailsWithItsLineInTheValidation) {
  Task t = task(wdx_acceptance_test::project_zip("syntax"), wdx_acceptance_test::suite("basic"));
  // A project that does not parse ends with the same message as a failed case; the reason is found
  // in the validation part.
  EXPECT_EQ(outcome(t), kSimulationFailed);
  EXPECT_NE(t.report["validation"]["status"], "passed");
  const json& error = t.report["validation"]["syntaxErrors"][0];
  EXPECT_EQ(error["file"], "main.lua");
  EXPECT_EQ(error["line"], 4);
}

// The mock serial port with stub projects: exact marker lines, nothing
// logged before the first packet, other ports reach the engine's own
// module, and a late reply counts for the case whose packet came last.
TEST_F(RealSimulation, TheMockPortLogsWhatTheProjectWrites) {
  const std::string hello = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8";
  project::ZipWriter zip;
  // The stub replaces the write of the engine's own module, found through the metatable, to show
  // that a call for port 2 arrives there and that its result 7 comes back. The bytes 1 and 2 are
  // written before any packet was fed. The handler stays silent on the first packet and answers
  // the second with the bytes of hello, written in decimal.
  zip.add("main.lua", R"(PROJECT = "stub"
VERSION = "1.0.0"
local sys = require("sys")
local old = getmetatable(uart).__index
old.write = function(id, data) print("old write", id, #data) return 7 end
print("other port", uart.write(2, "abc"))
uart.write(1, "\1\2")
local seen = 0
uart.on(1, "receive", function(id, length)
  uart.read(id, length)
  seen = seen + 1
  if seen == 2 then uart.write(1, "\170\85\1\0\7\162\1\49\46\48\0\0\237\248") end
end)
sys.run()
)");
  json suite = wdx_acceptance_test::suite("basic");
  suite["cases"].erase(1);  // the handshake, the read and the page switch
  Task t = task(zip.finish(), suite);
  EXPECT_EQ(outcome(t), kSimulationFailed);
  std::string logs = t.report["simulatorLogs"].dump();
  // Port 2 and the length of "abc".
  EXPECT_NE(logs.find("I/user.print old write 2 3"), std::string::npos) << t.report.dump(2);
  EXPECT_NE(logs.find("I/user.print other port 7"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("WDX_TEST_TX 0"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("01 02"), std::string::npos) << logs;
  int markers = 0;
  for (const auto& line : t.report["simulatorLogs"]) {
    if (line.get<std::string>().find("WDX_TEST_TX") == std::string::npos) continue;
    ++markers;
    EXPECT_TRUE(line.get<std::string>().ends_with("] I/user.wdx_acceptance WDX_TEST_TX 2 " + hello)) << line;
  }
  EXPECT_EQ(markers, 1);
  // The frame is the answer the handshake waits for, but it came after the second packet. It
  // therefore counts for the read, which wants another command, and the handshake is left with
  // nothing.
  EXPECT_EQ(passed_flags(t.report), json({false, false, false}));
  EXPECT_EQ(t.report["simulation"][1]["received"], json({hello}));
}

// The real stages of a service without test hardware, through the service.
TEST_F(RealSimulation, AHardwareTaskWithoutTestHardwareIsBlockedAfterItsSimulation) {
  Acceptance service(dir_, stages(context_, {}));
  json args = wdx_acceptance_test::suite("basic");
  args.update({{"request_id", common::uuid_v4()}, {"data", wdx_acceptance_test::base64(wdx_acceptance_test::project_zip("wdx-screen"))},
               {"name", "wdx-screen.zip"}, {"board", "Vyx6207"}, {"mode", "hardware"}});
  std::string id = args["request_id"];
  service.submit(args, nullptr);
  json report;
  ASSERT_TRUE(preview_test::eventually([&] {
    report = service.read(id);
    // A failed task ends the wait as well, so its report is shown at once instead of after a
    // timeout.
    return report["state"] == "device_blocked" || report["state"] == "failed";
  }));
  EXPECT_EQ(report["state"], "device_blocked") << report.dump(2);
  EXPECT_EQ(report["message"], "助手尚未配置测试设备。");
  // The results of the simulation stay in the report when the device stage is blocked.
  EXPECT_EQ(passed_flags(report), json({true, true, true, true}));
}

}  // namespace
}  // namespace wdx_acceptance
