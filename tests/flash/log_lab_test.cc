// The device-log session against simulated devices of the lab on real
// pseudo-terminals: which tries the thread makes, what reaches the status,
// and how a try that delivered ends. Needs root (the lab publishes ports
// under /dev).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"
#include "flash/locks.h"
#include "process/runner.h"
#include "log_fixture.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using flash_test::kLogPatience;
using flash_test::kLogToken;

// The same constant goes out as startupMarker and comes back after "STUDIO_READY ", so the digits
// and their case agree on both sides and the line is counted.
constexpr char kMarker[] = "00112233445566778899AABBCCDDEEFF";

// Fixture for tests that run the log session against one simulated board. A test calls start() to
// bring up the device, then service(), then connect(), and follows the session through
// poll_until(). Changes to timing_ go before service(); tool_switches() needs the lab started by
// start() and goes before connect(), so that the first try already runs with the switches.
class LogLab : public flash_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the lab publishes ports under /dev and needs root";
    // The process id keeps test processes that run side by side from claiming one name under /dev:
    // process 4242 gets usbserial-ql4242, which device_path() turns into /dev/cu.usbserial-ql4242.
    port_ = "usbserial-ql" + std::to_string(::getpid());
  }

  void TearDown() override {
    // TearDown also runs after the skip in SetUp; started_ is still false then, so no stop is sent
    // to a lab that was never started.
    if (started_) lab_command({"stop", "--dir", (root_ / "lab").string()});
    ServiceTest::TearDown();
  }

  // Starts one device on one port with `settings` merged into it.
  void start(const json& settings) {
    json device = {{"name", "board"},
                   {"bootDelayMs", 0},
                   {"ports", {{{"name", port_}, {"entry", {{"vid", "1a86"}, {"pid", "55d3"}}}}}}};
    // The merge is shallow: a "log" key is added beside the defaults, while a "ports" key would
    // replace the whole port list, and with it the port that device_path() names.
    device.update(settings);
    common::atomic_write(root_ / "desc.json", json({{"devices", {device}}}).dump());
    // Set before the command, so that a start that fails halfway is still followed by a stop in
    // TearDown.
    started_ = true;
    // A failed ASSERT here returns from start() only; the test body goes on with the failure
    // recorded.
    ASSERT_TRUE(lab_command({"start", "--desc", (root_ / "desc.json").string(), "--dir", (root_ / "lab").string()}));
  }

  bool lab_command(const std::vector<std::string>& args) {
    process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {"-B", (flash_test::source_dir() / "tools/lab/lab").string()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    std::mutex mutex;
    std::string output;
    auto status = process::run(command, 30s, [] { return false; }, [&](std::string_view line) {
      std::lock_guard lock(mutex);
      output.append(line).push_back('\n');
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. The collected output explains the failure.
    EXPECT_TRUE(status.success()) << output;
    return status.success();
  }

  // Sets a tool switch for "log view-binary" and "log view".
  void tool_switches(const json& log) {
    json description = json::parse(common::read_file(root_ / "lab" / "lab.json"));
    // Replaces the whole "tool" entry and leaves the rest of the running lab's description as it
    // was read. Both modes get the same switches, so the result does not depend on which one a try
    // uses.
    description["tool"] = {{"log view-binary", log}, {"log view", log}};
    lab(description);
  }

  std::string device_path() const { return "/dev/cu." + port_; }

  json connect(json extra = json::object()) {
    json listing = service_->ports();
    json body = {{"port", device_path()}, {"token", kLogToken}};
    // The identity must come from a current listing. If the port is not listed, the request goes
    // out without portIdentity.
    for (const auto& record : listing["ports"]) {
      if (record["port_name"] == device_path()) body["portIdentity"] = record["identity"];
    }
    // Merged last, so a test can add fields such as baudRate or override the ones set above.
    body.update(extra);
    return service_->logs(body);
  }

  // Polls log/status (renewing the lease) until `done` holds; the status.
  json poll_until(const std::function<bool(const json&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kLogPatience;
    json status;
    while (std::chrono::steady_clock::now() < give_up) {
      status = service_->log_status({{"token", kLogToken}});
      if (done(status)) return status;
      std::this_thread::sleep_for(20ms);
    }
    // Running out of time fails the test but still returns the last status, so the caller's own
    // expectations run and show how far the session got.
    ADD_FAILURE() << "gave up waiting; last status " << status.dump();
    return status;
  }

  static bool has_line(const json& status, const std::string& line) {
    // Compares whole lines: "started" does not match a line "I/main started".
    return std::find(status["logs"].begin(), status["logs"].end(), line) != status["logs"].end();
  }

  // The log calls of the tool, in order, as text without "log", the port and the format. The
  // arguments log view --port P --baud 115200 become "view --baud 115200", which does not vary
  // with the process id in the port name.
  std::vector<std::string> log_tries() const {
    std::vector<std::string> out;
    for (const auto& args : calls()) {
      if (args.empty() || args[0] != "log") continue;
      std::string text;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--format" || args[i] == "--port") {
          // Steps over the option's value; the loop's own increment then moves past it.
          ++i;
          continue;
        }
        text += (text.empty() ? "" : " ") + args[i];
      }
      out.push_back(text);
    }
    return out;
  }

  std::string port_;
  bool started_ = false;
};

// No baudRate is sent, so the first pair uses the default rate of a port with vid 1a86 and pid
// 55d3, 6000000. The device answers there and no second try may follow.
TEST_F(LogLab, TheFirstPairThatAnswersIsTheOnlyTry) {
  start({{"log", {{"lines", {"I/main started"}}, {"periodic", {"I/user.main tick"}}, {"periodMs", 200}}}});
  service();
  json first = connect({{"startupMarker", kMarker}});
  EXPECT_EQ(first["status"], "正在连接…");
  // Info lines show their text alone.
  json status = poll_until([](const json& s) { return has_line(s, "started"); });
  EXPECT_EQ(status["status"], "已连接 · 6000000 bps");
  EXPECT_EQ(service_->ports()["activeLogPort"], device_path());

  std::string marker_line = std::string("STUDIO_READY ") + kMarker;
  ASSERT_TRUE(lab_command({"ctl", "--dir", (root_ / "lab").string(), "board", "emit",
                           json({{"lines", {"W/net retry", "E/main boom", marker_line, "E/main later"}}}).dump()}));
  // The last line emitted is the one waited for, so the lines before it have been handled by the
  // time they are checked.
  status = poll_until([](const json& s) { return has_line(s, "E/main later"); });
  EXPECT_TRUE(has_line(status, "W/net retry"));
  EXPECT_TRUE(has_line(status, "E/main boom"));
  EXPECT_EQ(status["readyCount"], 1);
  // "E/main later" is an error line too; the first one must stay.
  EXPECT_EQ(status["errorLine"], "E/main boom");

  json closed = service_->log_close({{"token", kLogToken}});
  EXPECT_EQ(closed["running"], false);
  EXPECT_EQ(closed["status"], "设备已断开。");
  EXPECT_EQ(log_tries(), std::vector<std::string>{"view-binary --baud 6000000 --probe"});
  // The viewer itself held the port's lock and the shared device lock.
  auto args = calls();
  auto held = inherited();
  // Entry i of held belongs to call i of args, so both are walked by one index.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i][0] != "log") continue;
    EXPECT_EQ(held[i], (std::vector<std::string>{"device-write.lock", flash::port_lock_name(device_path())}));
  }
  EXPECT_NO_THROW(service_->lock_serial_port(device_path()));
}

// The device speaks text at 115200 only, so the four binary pairs stay silent and the fifth pair
// answers. The sixth candidate for a requested 6000000, text at 6000000, is never reached. Four
// quiet waits of 3 s take about 12 s, well inside kLogPatience.
TEST_F(LogLab, ATextOnlyDeviceIsFoundAfterTheBinaryPairs) {
  start({{"log", {{"baud", 115200}, {"mode", "text"}, {"lines", {"hello"}}}}, {"probe", json::array()}});
  // Each silent try waits this long: enough for the tool to start and the
  // device to answer even on a loaded machine.
  timing_.log_quiet = 3s;
  service();
  connect({{"baudRate", 6000000}});
  json status = poll_until([](const json& s) { return has_line(s, "hello"); });
  EXPECT_EQ(status["status"], "已连接 · 115200 bps");
  service_->log_close({{"token", kLogToken}});
  std::vector<std::string> expected = {
      "view-binary --baud 6000000 --probe", "view-binary --baud 2000000 --probe",
      "view-binary --baud 1500000 --probe", "view-binary --baud 115200 --probe", "view --baud 115200"};
  EXPECT_EQ(log_tries(), expected);
}

TEST_F(LogLab, AViewerThatEndsAfterDeliveringEndsTheSession) {
  // A tick every 20 ms keeps the device talking, so the session's end comes from the viewer's exit
  // and not from silence.
  start({{"log", {{"lines", {"I/main started"}}, {"periodic", {"I/user.main tick"}}, {"periodMs", 20}}}});
  service();
  tool_switches({{"exitAfterEntries", 1}});
  connect({{"baudRate", 6000000}});
  json status = poll_until([](const json& s) { return s["running"] == false; });
  EXPECT_EQ(status["status"], "设备日志已停止。");
  EXPECT_EQ(status["logs"].size(), 1u);
  // One delivered entry is enough to rule out further pairs; a viewer that ended without any would
  // lead to the next try.
  EXPECT_EQ(log_tries().size(), 1u);
}

}  // namespace
