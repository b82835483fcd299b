// The debugging session through the flashing service and a real serial
// port: the device lab's WDX screen on a pseudo-terminal, listed by the
// lab's stand-in tool. Needs root (the lab publishes ports under /dev).
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/error.h"
#include "flash/flash.h"
#include "frames.h"
#include "wdx/flash_devices.h"
#include "wdx/session.h"

namespace {

namespace fs = std::filesystem;
using common::json;
using namespace std::chrono_literals;
using wdx_test::kAck;
using wdx_test::kHandshake;
using wdx_test::kReady;

// LEN, the fourth and fifth bytes, counts the command and payload: 00 08 here covers 80 through
// F4, and two CRC bytes follow. kReport carries the same payload as this frame under command A1,
// which is how the read-back proves that the write took effect.
constexpr char kWrite[] = "AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C";
constexpr char kRead[] = "AA 55 01 00 03 81 01 00 20 78";
constexpr char kReport[] = "AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8";
// Guards against a broken lab hanging the suite; never part of what is tested.
constexpr auto kPatience = 20s;

// Set by the test runner (CTest).
fs::path source_dir() {
  // An unset variable gives an empty path, which SetUp() turns into a skip.
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so a quote closes
// the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line; its standard output, or a test failure.
std::string run(const std::string& line) {
  std::string out;
  // Standard error is merged in, so a failure shows what the tool complained about. ctl() parses
  // this same text as JSON.
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // This is a wait status and not the bare exit code: a tool that exits with 1 is reported as 256.
  int status = ::pclose(pipe);
  if (status != 0) ADD_FAILURE() << line << " -> " << status << "\n" << out;
  return out;
}

// A running lab with one WDX device; stopped at the end whatever happens.
class Lab {
 public:
  // `role` is the side the simulated device plays, so the session under test takes the opposite
  // one. The dictionary has to be on disk before the lab starts, since the description refers to
  // it by path.
  Lab(const std::string& role, const std::string& port) : port_(port) {
    std::random_device random;
    // Process id and random number together keep parallel or repeated runs from sharing a
    // directory.
    dir_ = fs::temp_directory_path() / ("qs-wdx-lab-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(dir_);
    json dictionary = {{"protocol", "WDX"}, {"version", 1},
                       {"variables", {{{"name", "temp"}, {"address", 256}, {"type", "I16"}}}},
                       {"pages", {{{"name", "main"}, {"index", 1}}}}};
    std::ofstream(dir_ / "screen.wdx.json") << dictionary.dump();
    json description = {
        {"devices",
         {{{"name", "screen"},
           {"bootDelayMs", 0},
           {"wdx", {{"role", role}, {"dict", (dir_ / "screen.wdx.json").string()}, {"readyDelayMs", nullptr}}},
           {"ports", {{{"name", port}, {"protocols", {"wdx"}},
                       {"entry", {{"vid", "1a86"}, {"pid", "55d3"}, {"serial_number", "WDX1"}}}}}}}}}};
    std::ofstream(dir_ / "desc.json") << description.dump();
    run(lab() + " start --desc " + shell_quote((dir_ / "desc.json").string()) + " --dir " + shell_quote(dir_.string()));
  }
  ~Lab() {
    // The lab is stopped before its directory, which the stop command needs to find it, is
    // removed.
    run(lab() + " stop --dir " + shell_quote(dir_.string()));
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Sends one operation to the device, whose name "screen" is the one given in the description
  // above, and returns the tool's JSON answer. Without members an empty object is sent.
  json ctl(const std::string& op, const json& members = json::object()) {
    auto out = run(lab() + " ctl --dir " + shell_quote(dir_.string()) + " screen " + op + " " +
                   shell_quote(members.dump()));
    return json::parse(out);
  }

  const fs::path& dir() const { return dir_; }
  std::string device() const { return "/dev/cu." + port_; }

 private:
  // -B keeps Python from writing bytecode files into the source tree.
  static std::string lab() { return "python3 -B " + shell_quote((source_dir() / "tools/lab/lab").string()); }

  std::string port_;
  fs::path dir_;
};

class LabSessionTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so no lab is started: that happens in start(),
  // which each test calls itself with the role and timing it needs.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab publishes ports under /dev and needs root";
    if (source_dir().empty()) GTEST_SKIP() << "QS_SOURCE_DIR names the source tree with the lab";
  }

  void start(const std::string& role = "screen", wdx::Timing timing = {}) {
    // The port name appears under /dev, shared by the whole machine, so it gets a process id and a
    // random number too.
    std::string tag = std::to_string(::getpid()) + std::to_string(std::random_device()() % 100000);
    // The lab comes first: its directory goes into QUELOR_LAB and is the parent of the paths
    // handed to flash_.
    lab_.emplace(role, "wdxscreen" + tag);
    ::setenv("QUELOR_LAB", lab_->dir().c_str(), 1);
    flash::Options options;
    options.cli = source_dir() / "tools/lab/quelor-cli";
    flash_ = flash::Flash::create(lab_->dir() / "resources", lab_->dir() / "state" / "Workspace", options);
    wdx_.emplace(timing);
  }

  // Looks up the lab's port in a fresh listing. Its identity has to accompany the port name in a
  // connect request. If the port is missing, the failure is recorded and a null value returned.
  json record() {
    json document = flash_->ports();
    for (const auto& record : document["ports"]) {
      if (record["port_name"] == lab_->device()) return record;
    }
    ADD_FAILURE() << "the lab port is not listed";
    return {};
  }

  json call(std::string_view action, json body) { return wdx_->dispatch(*flash_, action, body); }

  // Returns the message joined with its causes, as in "message: cause". A call that succeeds gives
  // "(no error)", so a comparison with the expected text fails readably.
  std::string error(std::string_view action, json body) {
    try {
      call(action, std::move(body));
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "(no error)";
  }

  std::string connect(const std::string& role) {
    json port = record();
    return call("connect", {{"port", port["port_name"]}, {"portIdentity", port["identity"]}, {"role", role}})["session"];
  }

  // Reads until `count` frames after `after` arrived.
  json frames(const std::string& id, std::uint64_t after, std::size_t count) {
    // Every round asks again from the same `after`, so a reply holds all frames since then and
    // none need collecting. It may hold more than `count`. The deadline is checked after the read,
    // so at least one is made, and the last reply is returned for the caller's comparison to show.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      json reply = call("read", {{"session", id}, {"after", after}});
      if (reply["frames"].size() >= count) return reply;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "frames did not arrive: " << reply.dump();
        return reply;
      }
    }
  }

  bool port_free() {
    try {
      // The returned lock is dropped at once, so probing does not keep the port. Any common::Error
      // counts as the port being held.
      flash_->lock_serial_port(lab_->device());
      return true;
    } catch (const common::Error&) {
      return false;
    }
  }

  // The order matters at destruction: wdx_ goes first, then flash_, and the lab with its port is
  // stopped last.
  std::optional<Lab> lab_;
  std::shared_ptr<flash::Flash> flash_;
  std::optional<wdx::Wdx> wdx_;
};

// One line per frame, such as "1 tx AA 55 ...", so that a single comparison covers numbering,
// direction, order and content.
std::vector<std::string> summary(const json& reply) {
  std::vector<std::string> out;
  for (const auto& frame : reply["frames"]) {
    out.push_back(std::to_string(frame["sequence"].get<int>()) + " " + frame["direction"].get<std::string>() + " " +
                  frame["hex"].get<std::string>());
  }
  return out;
}

TEST_F(LabSessionTest, HandshakeWriteAndReadBackWithIncreasingCursors) {
  start();
  std::string id = connect("mcu");
  EXPECT_FALSE(port_free());
  call("send", {{"session", id}, {"hex", kHandshake}});
  // Sent and received frames share one numbering, so the handshake is 1 and its answer 2; the next
  // read continues after 2.
  json first = frames(id, 0, 2);
  EXPECT_EQ(summary(first), (std::vector<std::string>{std::string("1 tx ") + kHandshake,
                                                      std::string("2 rx ") + kReady}));
  call("send", {{"session", id}, {"hex", kWrite}, {"after", 2}});
  json second = frames(id, 2, 2);
  EXPECT_EQ(summary(second), (std::vector<std::string>{std::string("3 tx ") + kWrite, std::string("4 rx ") + kAck}));
  call("send", {{"session", id}, {"hex", kRead}});
  json third = frames(id, 4, 2);
  EXPECT_EQ(summary(third), (std::vector<std::string>{std::string("5 tx ") + kRead, std::string("6 rx ") + kReport}));
  EXPECT_EQ(third["cursor"], 6);
  // Only received bytes count: 14 for kReady, 11 for kAck and 15 for kReport, 40 in total.
  EXPECT_EQ(third["rxBytes"], 14 + 11 + 15);

  // One session at a time: the second connect is refused, and the first session must survive it,
  // as the calls below still use its id.
  EXPECT_EQ(error("connect", {{"port", lab_->device()}, {"portIdentity", record()["identity"]}}),
            "已有 WDX 串口调试会话。");
  // kAck is a frame the screen sends, so a session in the mcu role may not send it.
  EXPECT_EQ(error("send", {{"session", id}, {"hex", kAck}}), "报文方向与当前联调角色不符。");
  EXPECT_EQ(call("close", {{"session", id}}), (json{{"closed", true}}));
  EXPECT_TRUE(port_free());
}

TEST_F(LabSessionTest, APortHeldByAnotherSessionIsRefused) {
  start();
  // Kept in a variable so that the lock lasts through the connect attempt. The text after the last
  // colon is the system's reason for the failed lock.
  auto held = flash_->lock_serial_port(lab_->device());
  EXPECT_EQ(error("connect", {{"port", lab_->device()}, {"portIdentity", record()["identity"]}}),
            lab_->device() + " 正由设备日志或 WDX 联调使用，请先断开该端口。: Resource temporarily unavailable");
}

TEST_F(LabSessionTest, NoiseAndSpoiledFramesAreSkipped) {
  start();
  std::string id = connect("mcu");
  // The noise contains a header, AA 55 01, with a LEN of FF 13, or 65299. The scanner has to
  // reject it instead of waiting for that many bytes. One answer is also sent with a wrong CRC.
  lab_->ctl("wdx", {{"noise", "00 AA 55 01 FF 13"}, {"badCrc", 1}});
  call("send", {{"session", id}, {"hex", kHandshake}});
  call("send", {{"session", id}, {"hex", kHandshake}});
  // Two handshakes but one answer: the spoiled one is not recorded and uses up no sequence number,
  // so the good answer is 3.
  json reply = frames(id, 0, 3);
  EXPECT_EQ(summary(reply), (std::vector<std::string>{std::string("1 tx ") + kHandshake,
                                                      std::string("2 tx ") + kHandshake,
                                                      std::string("3 rx ") + kReady}));
}

TEST_F(LabSessionTest, ScreenRoleReceivesHostFramesAndAnswers) {
  // The sides are swapped: the lab plays the MCU and the session answers as the screen.
  start("mcu");
  std::string id = connect("screen");
  lab_->ctl("wdx", {{"send", {kHandshake, kWrite}}});
  json reply = frames(id, 0, 2);
  EXPECT_EQ(summary(reply), (std::vector<std::string>{std::string("1 rx ") + kHandshake,
                                                      std::string("2 rx ") + kWrite}));
  call("send", {{"session", id}, {"hex", kReady}});
  call("send", {{"session", id}, {"hex", kAck}});
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  json state;
  // The frames reach the lab some time after send returns, so its state is polled. On a time-out
  // the comparison below shows what did arrive.
  do {
    state = lab_->ctl("wdx");
  } while (state["received"].size() < 2 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(state["received"], (json{kReady, kAck}));
}

TEST_F(LabSessionTest, UnplugClosesTheSessionWithTheReadError) {
  start();
  std::string id = connect("mcu");
  lab_->ctl("unplug");
  // The first read after the unplug reports the cause and ends the session; later ones learn only
  // that it is over. The port is released without a close request.
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 串口读取失败。: 串口已断开。");
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 会话已结束，请重新连接。");
  EXPECT_TRUE(port_free());
}

TEST_F(LabSessionTest, TheTickerEndsAnIdleSession) {
  start("screen", wdx::Timing{300ms, 35ms});
  std::atomic<bool> stop{false};
  // Runs tick() alongside the requests made below, so it must start after start() has filled wdx_
  // and be joined before the fixture goes away. port_free() asks flash_, not wdx_, so the polling
  // cannot keep the session alive.
  std::thread ticker([&] {
    while (!stop) {
      wdx_->tick();
      std::this_thread::sleep_for(80ms);
    }
  });
  std::string id = connect("mcu");
  call("send", {{"session", id}, {"hex", kHandshake}});
  // No request follows: only the ticker can end the session.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!port_free() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  stop = true;
  ticker.join();
  EXPECT_TRUE(port_free());
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 会话已结束，请重新连接。");
}

}  // namespace
