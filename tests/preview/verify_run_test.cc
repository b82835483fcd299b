// Scripted checks against a real run of the `counter` fixture in the
// stand-in engine built beside the service (pc/quelor-lua).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "common/error.h"
#include "common/files.h"
#include "preview/fixture.h"
#include "preview/previews.h"
#include "preview/verify.h"

namespace {

using common::json;
using preview_test::error_of;
using preview_test::eventually;
namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("QS_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

class CounterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path engine = QS_ENGINE;
    std::string main =
        common::read_file(source_dir() / "tests" / "fixtures" / "projects" / "counter" / "main.lua");
    std::string project = ws_.add_project({{"main.lua", main}}, "counter");
    previews_.start_with_harness(ws_.root(), engine, engine.parent_path() / "libs",
                                 ws_.script("tool", preview_test::kAnalyzeOk), {{"id", project}}, std::nullopt);
    run_ = previews_.get(project);
    ASSERT_TRUE(run_);
    // Running, and the first screen drawn.
    ASSERT_TRUE(eventually([&] {
      return !run_->live() ? run_->phase() != "packing" : run_->rpc("screenshot", json::object()).contains("width");
    }));
    ASSERT_TRUE(run_->live()) << run_->phase() << " " << run_->status_with_frames(false, false)["logs"];
  }

  json state() { return preview::observed_state(run_->status_with_frames(false, false)["logs"]); }

  preview_test::Workspace ws_;
  preview::Previews previews_;
  std::shared_ptr<preview::Run> run_;
};

const json kClickButton = {{"x", 160}, {"y", 120}};

TEST_F(CounterRun, StepsPassFailAndStopAtTheFirstFailure) {
  // No state line yet.
  json report = preview::verify(*run_, json{{{"expect", {{"count", 0}}}, {"timeoutMs", 50}}});
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["steps"][0]["error"], "未读取到有效的 studio_state JSON 对象。");
  EXPECT_EQ(report["steps"][0]["assertions"][0]["present"], false);

  // The screen is 320 wide: x 320 is refused before any step clicks.
  EXPECT_EQ(error_of([&] {
              preview::verify(*run_, json{{{"click", kClickButton}},
                                          {{"click", {{"x", 320}, {"y", 0}}}}});
            }),
            "点击坐标超出模拟器画面。");
  EXPECT_TRUE(state().is_null());

  report = preview::verify(*run_, json{{{"name", "press"}, {"click", kClickButton}, {"expect", {{"count", 1}}},
                                        {"timeoutMs", 3000}}});
  EXPECT_EQ(report["passed"], true) << report;
  EXPECT_EQ(report["skipped"], 0);
  EXPECT_EQ(report["runId"], run_->run_id);
  const json& step = report["steps"][0];
  EXPECT_EQ(step["name"], "press");
  EXPECT_EQ(step["pointerAccepted"], true);
  EXPECT_EQ(step["click"], kClickButton);
  EXPECT_EQ(step["assertions"], json::parse(R"([{"actual":1,"expected":1,"field":"count","passed":true,"present":true}])"));
  EXPECT_FALSE(step.contains("error"));

  // A key the state lacks fails after its time-out, without an error.
  report = preview::verify(*run_, json{{{"expect", {{"count", 1}, {"missing", true}}}, {"timeoutMs", 100}}});
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["steps"][0]["assertions"],
            json::parse(R"([{"actual":1,"expected":1,"field":"count","passed":true,"present":true},
                            {"actual":null,"expected":true,"field":"missing","passed":false,"present":false}])"));
  EXPECT_FALSE(report["steps"][0].contains("error"));

  // The second of three steps fails: two results, one skipped.
  report = preview::verify(*run_, json{{{"expect", {{"count", 1}}}},
                                       {{"expect", {{"count", 2}}}, {"timeoutMs", 50}},
                                       {{"click", kClickButton}}});
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["skipped"], 1);
  ASSERT_EQ(report["steps"].size(), 2u);
  EXPECT_EQ(report["steps"][0]["passed"], true);
  EXPECT_EQ(report["steps"][1]["assertions"][0]["actual"], 1);
  EXPECT_EQ(state(), json({{"count", 1}}));  // the skipped click never ran
}

TEST_F(CounterRun, AStopDuringAStepEndsItAndAStoppedRunIsNotChecked) {
  auto check = std::async(std::launch::async, [&] {
    // The longest step there is: 5 s after the click for the stop to land.
    return preview::verify(*run_, json{{{"click", kClickButton}, {"expect", {{"missing", 1}}}, {"settleMs", 2000},
                                        {"timeoutMs", 3000}}});
  });
  // The click's state line shows the check is inside its step.
  ASSERT_TRUE(eventually([&] { return state() == json({{"count", 1}}); }));
  run_->request_stop();
  json report = check.get();
  EXPECT_EQ(report["passed"], false);
  EXPECT_EQ(report["steps"][0]["pointerAccepted"], true);
  EXPECT_EQ(report["steps"][0]["error"], "模拟器已结束或停止。");

  EXPECT_EQ(error_of([&] { preview::verify(*run_, json{{{"expect", {{"count", 1}}}}}); }),
            "请先在源码工作区运行已应用的草稿。");
}

}  // namespace
