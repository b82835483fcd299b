/*
 * Checks what a preview::Run reports about itself without a real engine process behind it. Lines
 * reach the status from two sources: a ring filled by log(), and the files in the run's logs
 * folder, which take the ring's place once they have given lines. Setting a final phase freezes
 * the file lines at their last read, so refresh_runtime_logs has to come before it. The rest
 * covers the parsing of state lines and exit statuses, and calls to an agent that is scripted to
 * give fixed replies.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "common/files.h"
#include "common/text.h"
#include "common/random.h"
#include "preview/agent.h"
#include "preview/run.h"

namespace {

using common::json;
namespace fs = std::filesystem;

class RunStatus : public ::testing::Test {
 protected:
  // run_ is built from dir_, so dir_ must stay declared first: members are initialized in
  // declaration order, whatever the order written here.
  RunStatus()
      : dir_(fs::temp_directory_path() / ("qs-status-" + common::random_hex(6))),
        run_(common::random_hex(16), common::random_hex(16), std::nullopt, std::nullopt, dir_) {
    fs::create_directories(dir_ / "logs");
  }
  ~RunStatus() override {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(dir_, ignored);
  }
  json status() { return run_.status_with_frames(false, false); }
  json logs() { return status()["logs"]; }

  fs::path dir_;
  preview::Run run_;
};

TEST_F(RunStatus, APackingRunShowsItsRingAndAsksTheEngineNothing) {
  preview_test::ScriptedAgent agent([](const std::string&) { return "{\"result\":{\"width\":1}}\n"; });
  run_.log("one");
  run_.log("two");
  json doc = run_.status_with_frames(true, false);
  EXPECT_EQ(doc["logs"], json({"one", "two"}));
  EXPECT_EQ(doc["screen"], json::object());
  EXPECT_EQ(doc["binaryFrames"], false);
  EXPECT_EQ(doc["phase"], "packing");
  EXPECT_EQ(doc["validation"], nullptr);
  EXPECT_EQ(doc["wdxPick"], nullptr);
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(RunStatus, TheRingCutsLongLinesAndKeepsTheNewest90) {
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "字";
  run_.log(wide);
  // The limit counts characters, not bytes: of 5000 characters of 3 bytes, 4096 are kept, which is
  // 12,288 bytes.
  EXPECT_EQ(logs()[0].get<std::string>().size(), 4096u * 3);
  for (int i = 1; i <= 90; ++i) run_.log("line " + std::to_string(i));
  json lines = logs();
  ASSERT_EQ(lines.size(), 90u);
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[89], "line 90");
}

TEST_F(RunStatus, PickLinesSetThePayloadInsteadOfBeingLogged) {
  const std::string marker = "STUDIO_WDX_PICK ";
  struct Case {
    std::string line;
    bool picked;
  } cases[] = {
      {"x " + marker + "[1,320,240,[]] trailing", true},
      {marker + "{}", false},
      {marker + "[1," + std::string(4096, ' ') + "2]", false},
      {marker + "[[[", false},
  };
  for (const auto& c : cases) {
    run_.log(c.line);
    json doc = status();
    // The first case logs nothing, so the list may be empty and back() needs the guard. The ring
    // holds the cut line, so the comparison cuts too.
    bool logged = !doc["logs"].empty() && doc["logs"].back() == std::string(common::first_chars(c.line, 4096));
    EXPECT_EQ(logged, !c.picked) << c.line.substr(0, 40);
  }
  // The later lines that failed to parse did not clear the earlier pick.
  EXPECT_EQ(status()["wdxPick"], json::parse("[1,320,240,[]]"));
  // Nesting is limited: 128 levels are accepted and 129 are not.
  EXPECT_EQ(preview::wdx_pick_payload(marker + std::string(129, '[') + std::string(129, ']')), std::nullopt);
  EXPECT_TRUE(preview::wdx_pick_payload(marker + std::string(128, '[') + std::string(128, ']')));
}

TEST_F(RunStatus, RuntimeLogsComeFromTheTailOfTheLastTwoLogFiles) {
  // 100,000 bytes: read from offset 1,696, whose line is dropped even
  // though it starts exactly there; the unfinished last line is ignored.
  const std::string ys(100'000 - 1696 - 16 - 5 - 7 - 1, 'y');
  // The tail read is 96 KiB, or 98,304 bytes, and 100,000 - 98,304 = 1,696. The parts add up to
  // the size: 1,696 + 16 + 98,275 + 1 + 5 + 7.
  std::string big = std::string(1695, 'x') + "\n" + "first at offset\n" + ys + "\n" + "last\n" + "partial";
  ASSERT_EQ(big.size(), 100'000u);
  common::atomic_write(dir_ / "logs" / "a.log", "from a\n");
  common::atomic_write(dir_ / "logs" / "b.log", "from b\r\n");
  common::atomic_write(dir_ / "logs" / "c.log", big);
  common::atomic_write(dir_ / "logs" / "x.txt", "from x\n");
  common::atomic_write(dir_ / "logs" / "y.LOG", "from y\n");
  run_.log("live");
  // a.log falls outside the last two files, and "x.txt" and "y.LOG" do not count as log files. The
  // CRLF of b.log is stripped, and the live line is absent because the files gave lines.
  EXPECT_EQ(logs(), json({"from b", ys, "last"}));

  // A file of at most 96 KiB loses no line.
  common::atomic_write(dir_ / "logs" / "c.log", big.substr(1696));
  // The shortened file is exactly 98,304 bytes, so it is read from its start and its first line is
  // whole.
  EXPECT_EQ(logs(), json({"from b", "first at offset", ys, "last"}));

  // Only the newest 90 lines are kept.
  std::string many;
  for (int i = 1; i <= 100; ++i) many += std::to_string(i) + "\n";
  common::atomic_write(dir_ / "logs" / "c.log", many);
  json lines = logs();
  ASSERT_EQ(lines.size(), 90u);
  // The limit spans both files: the 100 lines here push out "from b" and then 1 to 10.
  EXPECT_EQ(lines.front(), "11");
  EXPECT_EQ(lines.back(), "100");
}

// The engine shapes its log folder; what a link there leads to is no log
// of the run.
TEST_F(RunStatus, RuntimeLogsAreTheRunsOwnRegularFiles) {
  fs::path outside = dir_.string() + "-outside";
  fs::create_directories(outside);
  common::atomic_write(outside / "secret.log", "secret\n", 0600);
  common::atomic_write(dir_ / "logs" / "a.log", "from a\n");
  // Both links end in ".log", one leading to a folder and one to a file, so the name alone would
  // let them in.
  fs::create_directory_symlink(outside, dir_ / "logs" / "b.log");
  fs::create_symlink(outside / "secret.log", dir_ / "logs" / "zzzz.log");
  EXPECT_EQ(logs(), json({"from a"}));

  // Nor is a folder a link puts in place of the log folder.
  fs::rename(dir_ / "logs", dir_ / "old-logs");
  fs::create_directory_symlink(outside, dir_ / "logs");
  run_.log("live");
  EXPECT_EQ(logs(), json({"from a"}));  // the lines read before stay
  // This folder lies beside dir_, not in it, so the fixture's destructor would not remove it.
  fs::remove_all(outside);
}

TEST_F(RunStatus, AFailedRunAddsTheNewestLiveLineToItsRuntimeLines) {
  common::atomic_write(dir_ / "logs" / "a.log", "one\nlast\n");
  run_.log("last");
  run_.refresh_runtime_logs();  // the run's own last read, before its end
  run_.set_phase("failed");
  // The live line is added even though it equals the last file line; duplicates are not merged.
  // With "finished" it is not added.
  EXPECT_EQ(logs(), json({"one", "last", "last"}));
  run_.set_phase("finished");
  EXPECT_EQ(logs(), json({"one", "last"}));
}

// After its end the run folder is removed a file at a time; a status read
// meanwhile must not take what is left (older files) for the run's log.
TEST_F(RunStatus, AnEndedRunKeepsTheLinesOfItsLastRead) {
  common::atomic_write(dir_ / "logs" / "a.log", "older\n");
  common::atomic_write(dir_ / "logs" / "b.log", "newest\n");
  run_.refresh_runtime_logs();
  run_.set_phase("finished");
  fs::remove(dir_ / "logs" / "b.log");
  // A fresh read would now find "older" alone, so both lines can come only from the read kept
  // before the end.
  EXPECT_EQ(logs(), json({"older", "newest"}));
  fs::remove_all(dir_ / "logs");
  EXPECT_EQ(logs(), json({"older", "newest"}));
}

TEST(ObservedState, TakesTheNewestStateObject) {
  const std::string prefix = "[2026-12-16 10:00:00.000][000000001.000] I/user.studio_state ";
  json logs = {prefix + R"({"count":1})", "noise", prefix + "[1,2]", prefix + "{bad"};
  // Searching from the newest line, the broken JSON, the array and the noise are passed over until
  // an object is found.
  EXPECT_EQ(preview::observed_state(logs), json({{"count", 1}}));
  EXPECT_EQ(preview::observed_state(json{"[a][b] W/studio_state {\"x\":true}  "}), json({{"x", true}}));
  EXPECT_EQ(preview::observed_state(json{"noise", "[a] I/user.studio_state {}"}), nullptr);
  EXPECT_EQ(preview::observed_state(json::array()), nullptr);
  EXPECT_EQ(preview::observed_state(json::object()), nullptr);
  // Text after the first object spoils the line, even when it is valid JSON too.
  EXPECT_EQ(preview::observed_state(json{prefix + R"({"a":1} {"b":2})"}), nullptr);
}

TEST(ExitReason, NamesSigkillAndOtherwiseTheExitStatus) {
  EXPECT_EQ(preview::simulator_exit_reason(SIGKILL).rfind("PC 模拟器被 macOS 强制终止（SIGKILL）", 0), 0u);
  // These are raw wait statuses: the exit code sits in the second byte, so 1 << 8 is exit code 1,
  // while a bare signal number means death by that signal.
  EXPECT_EQ(preview::simulator_exit_reason(1 << 8), "PC 模拟器运行结束：exit status: 1");
  EXPECT_EQ(preview::simulator_exit_reason(SIGTERM), "PC 模拟器运行结束：signal: 15 (SIGTERM)");
}

class AgentCall : public RunStatus {
 protected:
  // Each call gets its own agent, and the run is pointed at its port. The requests are copied out
  // before the agent is destroyed on return.
  json call(const std::string& reply) {
    preview_test::ScriptedAgent agent([&](const std::string&) { return reply; });
    run_.set_phase("running", agent.port());
    json result = run_.rpc("screenshot", json::object());
    requests_ = agent.requests();
    return result;
  }
  std::vector<std::string> requests_;
};

TEST_F(AgentCall, AnswersTheResultOrAnEmptyObject) {
  EXPECT_EQ(call("{\"id\":1,\"result\":{\"width\":320}}\n"), json({{"width", 320}}));
  EXPECT_EQ(requests_, std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"screenshot","params":{}})"});
  EXPECT_EQ(call("{\"id\":1,\"result\":{\"ok\":true}}"), json({{"ok", true}}));  // ended by closing
  EXPECT_EQ(call("{\"id\":1,\"error\":{}}\n"), json::object());
  EXPECT_EQ(call("{\"result\":\"" + std::string(25 * 1024 * 1024, 'a') + "\"}\n"), json::object());
  EXPECT_EQ(call("not json\n"), json::object());
}

TEST_F(AgentCall, ARefusedConnectionOrAStoppedRunIsAnEmptyObject) {
  std::uint16_t port;
  {
    preview_test::ScriptedAgent agent([](const std::string&) { return ""; });
    // Leaving the block destroys the agent, so the port is one where nothing is expected to listen
    // any more.
    port = agent.port();
  }
  run_.set_phase("running", port);
  EXPECT_EQ(run_.rpc("screenshot", json::object()), json::object());
  preview_test::ScriptedAgent agent([](const std::string&) { return "{\"result\":{\"ok\":true}}\n"; });
  run_.set_phase("running", agent.port());
  run_.request_stop();
  EXPECT_EQ(run_.rpc("pointer", json::object()), json::object());
  // The phase is still "running" and the agent would answer, so it is the stop request that keeps
  // the call from being sent.
  EXPECT_TRUE(agent.requests().empty());
}

}  // namespace

