/*
 * Drives preview::Previews through starts, closes, takeovers, replacements and removals, with
 * shell scripts standing in for the engine and the analysis tool. A test calls start(), then
 * running() to fetch the run from the registry and wait until its phase is "running", since a
 * start answers while the run is still packing. Time comes from now_, which the registry reads
 * through the clock option, so a test moves it by hand. Calls that join the run's thread are
 * checked straight after they return; a mere stop request is polled for with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/error.h"
#include "preview/previews.h"
#include "preview/fixture.h"

namespace {

using preview_test::error_of;

using common::json;
using preview_test::eventually;
using preview_test::Workspace;
namespace fs = std::filesystem;

constexpr char kTokenA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kTokenB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class Registry : public ::testing::Test {
 protected:
  Registry() {
    // The lambda reads now_ when it is called, so a test that adds to now_ moves the registry's
    // time without a sleep.
    options_.clock = [this] { return now_; };
    // The clock has to be in options_ first, which is why previews_ is assigned here and not in an
    // initializer list.
    previews_ = preview::Previews(nullptr, options_);
    engine_ = ws_.script("engine", preview_test::kEngineRuns);
    tool_ = ws_.script("tool", preview_test::kAnalyzeOk);
    project_ = ws_.add_project({{"main.lua", preview_test::kMain}});
  }

  json start(json request) {
    return previews_.start_with_harness(ws_.root(), engine_, ws_.root() / "libs", tool_, request, std::nullopt);
  }

  std::shared_ptr<preview::Run> running() {
    auto run = previews_.get(project_);
    EXPECT_TRUE(run);
    EXPECT_TRUE(eventually([&] { return run->phase() == "running"; })) << run->phase();
    return run;
  }

  // Members are destroyed in reverse order, so previews_ goes before the clock value its options
  // refer to and before the workspace that holds the run folders. Keep it declared after them.
  Workspace ws_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  preview::Previews::Options options_;
  preview::Previews previews_;
  fs::path engine_;
  fs::path tool_;
  std::string project_;
};

// A refused request must leave the registry as it was. An upper-case letter in the id, a token of
// 31 characters and a token that is a number give the same message, and the run from before is
// still current and active.
TEST_F(Registry, RefusesBadIdsAndTokensAndKeepsTheCurrentRun) {
  start({{"id", project_}});
  auto run = running();
  std::string upper = project_;
  upper[0] = 'A';
  EXPECT_EQ(error_of([&] { start({{"id", upper}}); }), "项目编号无效。");
  EXPECT_EQ(error_of([&] { start({{"id", project_}, {"preview", std::string(31, 'a')}}); }), "项目编号无效。");
  EXPECT_EQ(error_of([&] { previews_.close({{"id", project_}, {"preview", 5}}); }), "项目编号无效。");
  EXPECT_EQ(previews_.get(project_), run);
  EXPECT_TRUE(run->active());
}

TEST_F(Registry, StartsAPackingRunWithoutOwnerAndRunsIt) {
  // A null token counts as no token: the start is accepted and the run has no owner.
  json status = start({{"id", project_}, {"preview", nullptr}});
  EXPECT_EQ(status["phase"], "packing");
  EXPECT_EQ(status["binaryFrames"], false);
  EXPECT_EQ(status["screen"], json::object());
  EXPECT_EQ(status["runId"].get<std::string>().size(), 32u);
  auto run = running();
  EXPECT_EQ(run->owner(), std::nullopt);
  EXPECT_NE(run->port(), 0);
  EXPECT_EQ(run->status_with_frames(false, false)["validation"]["status"], "passed");
  EXPECT_TRUE(fs::is_regular_file(run->work_dir / "pcconf" / "pcconf.json"));
  EXPECT_EQ(common::read_file(run->work_dir / "pcconf" / "pcconf.json"), R"({"network":{"enabled":0}})");
  previews_.stop_all();
  // No polling here: when stop_all returns, the run has its final phase and its folder is gone.
  EXPECT_EQ(run->phase(), "stopped");
  EXPECT_EQ(ws_.run_dirs(), 0);
}

TEST_F(Registry, AClosedTokenBlocksStartsFor120Seconds) {
  // No run exists yet, but the close is remembered, so a start from the same page that arrives
  // late begins nothing.
  EXPECT_EQ(previews_.close({{"id", project_}, {"preview", kTokenA}}), json({{"ok", true}}));
  json answer = start({{"id", project_}, {"preview", kTokenA}});
  EXPECT_EQ(answer, json::parse(R"({"logs":[],"phase":"stopped","screen":{}})"));
  EXPECT_EQ(previews_.get(project_), nullptr);
  // Exactly 120 seconds later the token is accepted again, so the block covers times strictly
  // below that limit.
  now_ += std::chrono::seconds(120);
  EXPECT_EQ(start({{"id", project_}, {"preview", kTokenA}})["phase"], "packing");
  EXPECT_NE(previews_.get(project_), nullptr);
}

TEST_F(Registry, ASecondPageTakesOverTheActiveRun) {
  json first = start({{"id", project_}, {"preview", kTokenA}});
  // Same project and no other draft: the second start joins the active run, keeps its runId and
  // makes the second token the owner.
  json second = start({{"id", project_}, {"preview", kTokenB}});
  EXPECT_EQ(second["runId"], first["runId"]);
  auto run = running();
  EXPECT_EQ(run->owner(), kTokenB);
  // The first page no longer owns the run, so its late close must not stop it for the second page.
  previews_.close({{"id", project_}, {"preview", kTokenA}});
  EXPECT_FALSE(run->stop_requested());
  previews_.close({{"id", project_}, {"preview", kTokenB}});
  EXPECT_TRUE(run->stop_requested());
  // close asks for the stop without waiting for it, hence the polling.
  EXPECT_TRUE(eventually([&] { return run->phase() == "stopped"; }));
}

TEST_F(Registry, AnotherDraftOrAnEndedRunIsReplacedAfterItsJoin) {
  json first = start({{"id", project_}, {"draftId", "d1"}});
  auto old = running();
  json second = start({{"id", project_}, {"draftId", "d2"}});
  EXPECT_NE(second["runId"], first["runId"]);
  EXPECT_EQ(old->phase(), "stopped");  // joined before the new run began
  EXPECT_FALSE(fs::exists(old->work_dir));

  auto current = running();
  current->request_stop();
  // Waits for the folder to go as well as the phase, so the next start meets a run that has ended
  // by itself. The draft is still d2, so the new runId comes from that end and not from a change
  // of draft.
  EXPECT_TRUE(eventually([&] { return !current->active() && fs::exists(current->work_dir) == false; }));
  json third = start({{"id", project_}, {"draftId", "d2"}});
  EXPECT_NE(third["runId"], second["runId"]);
}

TEST_F(Registry, ARunWhosePhaseIsFinalIsNotTakenOverWhileItsThreadEnds) {
  // The run thread is held after its final phase until the test lets go.
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  // wait gives up the mutex while it blocks, which lets the test thread see held and the releaser
  // set release.
  options_.after_final_phase = [&] {
    std::unique_lock guard(lock);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  };
  // The fixture's constructor handed options_ over before the hook was set, so the registry is
  // built again.
  previews_ = preview::Previews(nullptr, options_);
  json first = start({{"id", project_}});
  auto old = running();
  old->request_stop();
  {
    // From here the old run has its final phase while its thread is still alive, which is the
    // state under test.
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return held; });
  }
  std::thread releaser([&] {
    // stop_all joins the held thread: let it go once the start waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  });
  json second = start({{"id", project_}});
  releaser.join();
  EXPECT_NE(second["runId"], first["runId"]);
  EXPECT_EQ(second["phase"], "packing");
}

TEST_F(Registry, AMissingEngineOrProjectLeavesTheCurrentRunGoing) {
  start({{"id", project_}});
  auto run = running();
  // A valid project, so that the missing engine is the one reason for the refusal. Both refusals
  // must come before the current run is stopped.
  std::string other = ws_.add_project({{"main.lua", std::string(preview_test::kMain) + "-- other\n"}}, "q");
  fs::path missing = ws_.root() / "no-engine";
  EXPECT_EQ(error_of([&] {
              previews_.start_with_harness(ws_.root(), missing, ws_.root(), tool_, {{"id", other}}, std::nullopt);
            }),
            preview::kEngineMissing);
  EXPECT_EQ(error_of([&] { start({{"id", "0123456789abcdef0123456789abcdef"}}); }).rfind("找不到此源码项目。", 0), 0u);
  EXPECT_TRUE(run->live());
  EXPECT_EQ(previews_.get(project_), run);
}

TEST_F(Registry, AnUncreatableWorkDirectoryLeavesNoCurrentRun) {
  start({{"id", project_}});
  auto run = running();
  // Without write permission on the root no new folder can be created in it. The other draft makes
  // the start replace the run, which is stopped before the creation fails.
  fs::permissions(ws_.root(), fs::perms::owner_write, fs::perm_options::remove);
  std::string text = error_of([&] { start({{"id", project_}, {"draftId", "other"}}); });
  // Restored before the skip and the checks, so the workspace can be cleaned up whichever way the
  // test ends.
  fs::permissions(ws_.root(), fs::perms::owner_write, fs::perm_options::add);
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  EXPECT_NE(text, "accepted");
  EXPECT_EQ(previews_.get(project_), nullptr);
  EXPECT_EQ(run->phase(), "stopped");
}

TEST_F(Registry, RemoveStopsOnlyThatProjectsRun) {
  start({{"id", project_}});
  auto run = running();
  // An id with no run is accepted quietly and leaves other projects alone.
  previews_.remove("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(run->live());
  previews_.remove(project_);
  EXPECT_EQ(previews_.get(project_), nullptr);
  EXPECT_EQ(run->phase(), "stopped");
  EXPECT_FALSE(fs::exists(run->work_dir));
}

}  // namespace
