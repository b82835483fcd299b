/*
 * Checks the two ways input reaches a running simulator. Pointer calls go over the agent socket,
 * where a scripted agent records them and calls() lists what arrived; serial-screen frames are
 * left as a file in the run's folder, which the tests read, or remove in the part of the screen.
 * Refusals are compared by exact message, mostly followed by a check that nothing was sent or
 * changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "preview/agent.h"
#include "preview/fixture.h"
#include "preview/run.h"
#include "preview/verify.h"

namespace {

using preview_test::error_of;

using common::json;
namespace fs = std::filesystem;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

preview::Timing fast() {
  preview::Timing t;
  t.drag_down_pause = t.drag_move_pause = std::chrono::milliseconds(1);
  // One second is waited out in full where no screen takes the pending file, so it stays short;
  // the test that needs more time sets its own.
  t.input_handover = std::chrono::milliseconds(1000);
  return t;
}

// A run in phase "running" against a scripted agent that answers every
// pointer call with `ok` (down answers `down_ok`) and records the calls.
class Input : public ::testing::Test {
 protected:
  Input()
      : dir_(fs::temp_directory_path() / ("qs-input-" + common::random_hex(6))),
        agent_([this](const std::string& line) {
          json request = json::parse(line);
          // Only "down" can be refused; moves, clicks and "up" are answered with ok whatever
          // down_ok_ says.
          bool ok = request["params"].value("type", "") == "down" ? down_ok_ : true;
          return common::dump({{"id", 1}, {"result", {{"ok", ok}}}}) + "\n";
        }),
        run_(common::random_hex(16), common::random_hex(16), std::nullopt, kToken, dir_, fast()) {
    fs::create_directories(dir_);
    run_.set_phase("running", agent_.port());
  }
  ~Input() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The pointer calls as "type x,y".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& line : agent_.requests()) {
      json p = json::parse(line)["params"];
      out.push_back(p["type"].get<std::string>() + " " + std::to_string(p["x"].get<int>()) + "," +
                    std::to_string(p["y"].get<int>()));
    }
    return out;
  }

  fs::path dir_;
  // The order of these members matters: the agent's thread reads down_ok_, which must be set
  // before agent_ starts it, and run_ needs the agent's port and goes away first.
  bool down_ok_ = true;
  preview_test::ScriptedAgent agent_;
  preview::Run run_;
};

TEST_F(Input, ClicksAreRelayedOnlyInsideTheCoordinateRange) {
  EXPECT_EQ(run_.pointer("click", {{"x", 8191}, {"y", 8191}}), json({{"ok", true}}));
  // The check is on the JSON type as well as the range: 10.0 is refused although it is a whole
  // number, and so are a string and a missing x.
  for (json body : {json{{"x", 8192}, {"y", 0}}, json{{"x", -1}, {"y", 0}}, json{{"x", 10.5}, {"y", 3}},
                    json{{"x", 10.0}, {"y", 3}}, json{{"x", "1"}, {"y", 3}}, json{{"y", 3}}}) {
    EXPECT_EQ(error_of([&] { run_.pointer("click", body); }), "输入坐标超出模拟器画面。") << body;
  }
  EXPECT_EQ(calls(), std::vector<std::string>{"click 8191,8191"});
}

// A click may leave out runId or send null, but a given one must match. A drag must name the run,
// and without it not even "down" is sent, so the count stays at the two clicks.
TEST_F(Input, TheRunIdRule) {
  EXPECT_EQ(error_of([&] { run_.pointer("click", {{"x", 1}, {"y", 1}}); }), "accepted");
  EXPECT_EQ(error_of([&] { run_.pointer("click", {{"runId", nullptr}, {"x", 1}, {"y", 1}}); }), "accepted");
  EXPECT_EQ(error_of([&] { run_.pointer("click", {{"runId", "old"}, {"x", 1}, {"y", 1}}); }),
            "模拟器实例已变更，请刷新画面。");
  EXPECT_EQ(error_of([&] { run_.pointer("drag", {{"x", 1}, {"y", 1}, {"fromX", 0}, {"fromY", 0}}); }),
            "模拟器实例已变更，请刷新画面。");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Input, ADragSendsDownSixMovesAndUp) {
  json result = run_.pointer("drag", {{"runId", run_.run_id}, {"fromX", 0}, {"fromY", 0}, {"x", 7}, {"y", 13}});
  EXPECT_EQ(result, json({{"ok", true}}));
  // Move i goes to i/6 of the way, cut to whole numbers: the third is at 3.5, 6.5 and is sent as
  // 3,6. The sixth is the end point itself.
  EXPECT_EQ(calls(), (std::vector<std::string>{"down 0,0", "move 1,2", "move 2,4", "move 3,6", "move 4,8",
                                               "move 5,10", "move 7,13", "up 7,13"}));
}

TEST_F(Input, DragMovesTruncateTowardZero) {
  run_.pointer("drag", {{"runId", run_.run_id}, {"fromX", 10}, {"fromY", 0}, {"x", 0}, {"y", 0}});
  // The offset is truncated, not the coordinate: the first step is 10 x 1/6 = 1.67 to the left,
  // cut to 1, which gives 9. Truncating the position 8.33 would give 8.
  EXPECT_EQ(calls(), (std::vector<std::string>{"down 10,0", "move 9,0", "move 7,0", "move 5,0", "move 4,0",
                                               "move 2,0", "move 0,0", "up 0,0"}));
}

TEST_F(Input, ARefusedDownSkipsTheMovesAndABadStartCallsNothing) {
  down_ok_ = false;
  run_.pointer("drag", {{"runId", run_.run_id}, {"fromX", 1}, {"fromY", 1}, {"x", 2}, {"y", 2}});
  // The release still goes out at the end point after a refused "down"; only the moves are left
  // out.
  EXPECT_EQ(calls(), (std::vector<std::string>{"down 1,1", "up 2,2"}));
  EXPECT_EQ(error_of([&] {
              run_.pointer("drag", {{"runId", run_.run_id}, {"fromX", -3}, {"fromY", 1}, {"x", 2}, {"y", 2}});
            }),
            "输入坐标超出模拟器画面。");
  EXPECT_EQ(calls().size(), 2u);
  // The lock must be free after the refused press and after the thrown error alike. A successful
  // try takes it, so it is given back below.
  EXPECT_TRUE(run_.pointer_lock.try_lock());  // released
  run_.pointer_lock.unlock();
}

TEST_F(Input, InputWhileTheLockIsHeldIsRefusedAtOnce) {
  // This thread holds the lock itself, so a call that waited for it would hang here. Pointer input
  // and verify() share the one lock.
  std::lock_guard held(run_.pointer_lock);
  EXPECT_EQ(error_of([&] { run_.pointer("click", {{"x", 1}, {"y", 1}}); }), "模拟器正在处理另一项操作。");
  EXPECT_EQ(error_of([&] { preview::verify(run_, json::parse(R"([{"expect":{"a":1}}])")); }),
            "模拟器正在处理另一项操作。");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Input, SerialScreenFramesAreCheckedBeforeTheyAreHandedOver) {
  auto body = [&](json frame) {
    return json{{"preview", kToken}, {"runId", run_.run_id}, {"frame", std::move(frame)}};
  };
  // This frame is too short as well, yet the message expected is about the token: its form is
  // checked before the frame.
  json upper = body("AA55");
  upper["preview"] = "0123456789ABCDEF0123456789ABCDEF";
  // Here the frame is valid and the token well formed, just not this run's, which gives a
  // different message.
  json other = body("AA55010001 8FFEE4");
  other["preview"] = std::string(32, 'f');
  struct Case {
    json body;
    std::string expected;
  } cases[] = {
      {upper, "项目编号无效。"},
      {other, "模拟器实例已变更，请重新连接。"},
      {body(std::string(15, 'A')), "WDX 模拟帧格式无效。"},
      {body(std::string(3101, 'A')), "WDX 模拟帧格式无效。"},
      {body("AA55\t010001 8FFEE4"), "WDX 模拟帧格式无效。"},
      {body("AA55,010001 8FFEE4"), "WDX 模拟帧格式无效。"},
      {body("0123456789abcdef"), "accepted"},
  };
  for (const auto& c : cases) {
    // A frame left from an earlier case would make the next one wait for the hand-over and fail
    // for the wrong reason.
    fs::remove(dir_ / "studio_wdx_input.hex");
    EXPECT_EQ(error_of([&] { run_.wdx_input(c.body); }), c.expected) << c.body;
  }
  EXPECT_EQ(common::read_file(dir_ / "studio_wdx_input.hex"), "0123456789abcdef");
  // The same body was accepted above, so only the phase can be the reason for this refusal.
  run_.set_phase("finished");
  EXPECT_EQ(error_of([&] { run_.wdx_input(body("0123456789abcdef")); }), "模拟器实例已变更，请重新连接。");
}

TEST_F(Input, ASecondFrameWaitsUntilTheFirstIsTaken) {
  json first = {{"preview", kToken}, {"runId", run_.run_id}, {"frame", "AA 55 01 00 01 8F FE E4"}};
  json second = first;
  second["frame"] = "AA 55 01 00 01 8F FE E5";
  run_.wdx_input(first);
  {
    // A run whose hand-over outlasts any delay of a loaded machine; the
    // screen takes the first frame once the second is waiting beside it.
    preview::Timing patient = fast();
    patient.input_handover = std::chrono::minutes(1);
    // Shares folder, run id and token with run_, so it meets the frame that run_ has just left
    // there; only the timing differs.
    preview::Run waiting(run_.run_id, run_.project_id, std::nullopt, kToken, dir_, patient);
    waiting.set_phase("running", agent_.port());
    std::thread screen([&] {
      auto pending = [&] {
        std::error_code error;
        // Files may vanish during the scan. The error_code forms turn that into an end of the
        // scan, and the loop below simply looks again.
        for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
          if (it->path().filename().string().starts_with(".tmp")) return true;
        }
        return false;
      };
      // The limit lets the thread end, and join() return, even if no temporary file ever shows up.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!pending() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::error_code ignored;
      fs::remove(dir_ / "studio_wdx_input.hex", ignored);
    });
    EXPECT_EQ(waiting.wdx_input(second), json({{"ok", true}}));
    screen.join();
  }
  EXPECT_EQ(common::read_file(dir_ / "studio_wdx_input.hex"), "AA 55 01 00 01 8F FE E5");

  // A screen that never consumes: refused after the hand-over time, the
  // pending file intact and no temporary file left.
  EXPECT_EQ(error_of([&] { run_.wdx_input(first); }), "模拟器未消费上一条 WDX 指令。: File exists");
  EXPECT_EQ(common::read_file(dir_ / "studio_wdx_input.hex"), "AA 55 01 00 01 8F FE E5");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
