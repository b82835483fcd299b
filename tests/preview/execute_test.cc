/*
 * Runs previews from start to final phase in-process, with shell scripts in place of the engine
 * and the analysis tool, and checks the run's files, log lines and phases. An engine script is
 * called twice and tells the calls apart by its first argument: --norun=1 packs and has to leave
 * app.bin, --headless runs the result. Tests of a finished run go through run_to_end(); the others
 * start the run themselves, poll for the state they need and then call stop_all().
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "preview/fixture.h"
#include "preview/previews.h"
#include "preview/scripts.h"

namespace {

using common::json;
using preview_test::eventually;
using preview_test::Workspace;
namespace fs = std::filesystem;

class Execution : public ::testing::Test {
 protected:
  Execution() {
    previews_ = preview::Previews(nullptr, preview::Previews::Options());
    tool_ = ws_.script("tool", preview_test::kAnalyzeOk);
  }

  // Starts `project` on `engine` and waits for its final phase.
  std::shared_ptr<preview::Run> run_to_end(const std::string& project, const fs::path& engine,
                                           const std::optional<std::string>& harness = std::nullopt) {
    previews_.start_with_harness(ws_.root(), engine, ws_.root() / "_libs", tool_, {{"id", project}}, harness);
    auto run = previews_.get(project);
    // The result is only an EXPECT, so a run that never ends is still stopped below and returned
    // to the caller.
    EXPECT_TRUE(eventually([&] { return preview::is_final_phase(run->phase()); }));
    previews_.stop_all();
    return run;
  }

  std::vector<std::string> logs(preview::Run& run) {
    return run.status_with_frames(false, false)["logs"].get<std::vector<std::string>>();
  }

  // Declared first and so destroyed last: the previews are gone before the workspace deletes its
  // folder.
  Workspace ws_;
  preview::Previews previews_;
  fs::path tool_;
};

TEST_F(Execution, WritesTheArchivesResourcesAtTheirKeys) {
  // The packing call prints the resource files it finds on one line, so a single log line shows
  // what was in place before packing. Any other call matches no case and exits 0, which lets the
  // run end by itself.
  constexpr char kEngineListsResources[] = R"(#!/bin/sh
case "$1" in
--norun=1) find sd little_flash -type f 2>/dev/null | sort | tr '\n' ' '; echo; : > app.bin; exit 0 ;;
esac
)";
  fs::path engine = ws_.script("engine", kEngineListsResources);
  // Both prefixes, resources/ and preview-resources/, are dropped and their trees merged: c.bin
  // must land in sd/ beside a.bin.
  std::string with = ws_.add_project({{"main.lua", preview_test::kMain},
                                      {"resources/sd/a.bin", "a"},
                                      {"resources/little_flash/b.bin", "b"},
                                      {"preview-resources/sd/c.bin", "c"}});
  auto run = run_to_end(with, engine);
  auto lines = logs(*run);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "已自动加载项目资源：3 个文件。"), lines.end());
  // tr leaves a space after the last name and the expected line has none, so this also relies on
  // the log trimming line ends.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "little_flash/b.bin sd/a.bin sd/c.bin"), lines.end());

  std::string without = ws_.add_project({{"main.lua", std::string(preview_test::kMain) + "\n"}}, "plain");
  auto plain = run_to_end(without, engine);
  // A project without resources gets no such line at all, rather than one with a count of zero.
  for (const auto& line : logs(*plain)) EXPECT_EQ(line.find("已自动加载项目资源"), std::string::npos) << line;
}

TEST_F(Execution, PutsThePreviewScriptsWhereTheProjectAsksForThem) {
  // The engine may write only in its run: the files are read there while
  // it runs.
  fs::path engine = ws_.script("engine", preview_test::kEngineRuns);
  const std::string bom = "\xEF\xBB\xBF";
  // Two byte order marks of 3 bytes each lead the file. Where the harness is put in front, both
  // must go, hence substr(6) in the expected text; in the case without demo_ui.lua nothing is
  // prepended and they stay.
  const std::string screen_main = bom + bom + "-- WDX_PC_RX WDX_PC_TX WDX_PC_READY\n" + preview_test::kMain;
  const std::string ui = "a = function() s.page(i) end; b = function() s.page(i) end\n";
  // Each of the two page functions in `ui` is replaced, not just the first.
  std::string hooked = "a = " + std::string(preview::page_hook()) + "; b = " + std::string(preview::page_hook()) + "\n";
  // `main` and `demo_ui` are the contents expected in app/; an empty `demo_ui` skips that
  // comparison. An explicit harness is joined to the source without the space that follows the
  // built-in texts.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> harness;
    std::string main;
    std::optional<std::string> demo_ui;
  } cases[] = {
      {"screen", {{"main.lua", screen_main}, {"demo_ui.lua", ui}}, std::nullopt,
       std::string(preview::preview_harness()) + " " + screen_main.substr(6), hooked},
      {"no demo_ui", {{"main.lua", screen_main}}, std::nullopt, screen_main, std::nullopt},
      {"input", {{"main.lua", "-- studio_wdx_input.hex\n" + std::string(preview_test::kMain)}, {"demo_ui.lua", ui}},
       std::nullopt, std::string(preview::input_guard()) + " -- studio_wdx_input.hex\n" + preview_test::kMain, ui},
      {"harness", {{"main.lua", bom + preview_test::kMain}}, "H();", "H();" + std::string(preview_test::kMain),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = ws_.add_project(c.files, c.name);
    previews_.start_with_harness(ws_.root(), engine, ws_.root() / "_libs", tool_, {{"id", project}}, c.harness);
    auto run = previews_.get(project);
    // Accepting a final phase too makes a run that fails early end the wait at once; the next line
    // then reports the phase it reached.
    ASSERT_TRUE(eventually([&] { return run->phase() == "running" || preview::is_final_phase(run->phase()); }));
    ASSERT_EQ(run->phase(), "running");
    EXPECT_EQ(common::read_file(run->work_dir / "app" / "main.lua"), c.main);
    if (c.demo_ui) {
      EXPECT_EQ(common::read_file(run->work_dir / "app" / "demo_ui.lua"), *c.demo_ui);
    }
    // lua/ keeps the source byte for byte as stored, marks included; only the copy in app/ is
    // changed.
    EXPECT_EQ(common::read_file(run->work_dir / "lua" / "main.lua"), c.files.at("main.lua"));
    previews_.stop_all();
  }
}

// Packing succeeds only with both exit status 0 and an app.bin: the first case lacks the file, the
// second the status. In the last case packing passes, because the test on $1 is false, and the
// headless call then exits 3.
TEST_F(Execution, PackingFaultsFailTheRun) {
  struct Case {
    std::string name;
    std::string script;
    mode_t mode;
    std::string last_line_prefix;
  } cases[] = {
      {"no app.bin", "#!/bin/sh\nexit 0\n", 0755, "PC 引擎打包失败，请检查模拟器日志。"},
      {"exit 1", "#!/bin/sh\n: > app.bin\nexit 1\n", 0755, "PC 引擎打包失败，请检查模拟器日志。"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, "无法启动 "},
      {"exit 3", "#!/bin/sh\n[ \"$1\" = --headless ] && exit 3\n: > app.bin\n", 0755,
       "PC 模拟器运行结束：exit status: 3"},
  };
  std::string project = ws_.add_project({{"main.lua", preview_test::kMain}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset of `c` in the array gives each case its own script, engine-0 to engine-3.
    fs::path engine = ws_.script("engine-" + std::to_string(&c - cases), c.script);
    // script() writes mode 0755, so the mode of the case has to be set afterwards.
    fs::permissions(engine, static_cast<fs::perms>(c.mode));
    auto run = run_to_end(project, engine);
    EXPECT_EQ(run->phase(), "failed");
    auto lines = logs(*run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.last_line_prefix, 0), 0u) << lines.back();
    EXPECT_EQ(ws_.run_dirs(), 0);
  }
}

TEST_F(Execution, AFailedSourceCheckLogsItsErrorsInOrder) {
  fs::path engine = ws_.script("engine", preview_test::kEngineRuns);
  auto run = run_to_end(ws_.add_project({{"main.lua", "PROJECT = 1\n"}}), engine);
  EXPECT_EQ(run->phase(), "failed");
  auto status = run->status_with_frames(false, false);
  EXPECT_EQ(status["validation"]["status"], "failed");
  // The source lacks both VERSION and sys.run(), giving two errors and then the summary. The exact
  // comparison also shows that the engine was not called, since its packing call would have added
  // a line.
  EXPECT_EQ(status["logs"], json({"main.lua · 请定义 VERSION。", "main.lua · 请在任务注册后调用 sys.run()。",
                                  "Lua 检查未通过，请查看模拟器日志。"}));
}

TEST_F(Execution, AStopEndsTheRunAsStoppedWithoutAnErrorLine) {
  // exec replaces the shell with sleep, so a signal to the started process reaches the sleeper
  // itself and leaves no orphan.
  constexpr char kSlowPacker[] = "#!/bin/sh\n[ \"$1\" = --norun=1 ] && echo packing && exec sleep 600\nexec sleep 600\n";
  fs::path engine = ws_.script("engine", kSlowPacker);
  std::string project = ws_.add_project({{"main.lua", preview_test::kMain}});
  previews_.start_with_harness(ws_.root(), engine, ws_.root(), tool_, {{"id", project}}, std::nullopt);
  auto run = previews_.get(project);
  // Seeing the line proves that the packer is in its sleep, so the stop lands in the middle of
  // packing.
  ASSERT_TRUE(eventually([&] { return logs(*run) == std::vector<std::string>{"packing"}; }));
  previews_.stop_all();
  EXPECT_EQ(run->phase(), "stopped");
  EXPECT_EQ(logs(*run), std::vector<std::string>{"packing"});
}

TEST_F(Execution, ThePortIsSetExactlyWhileRunning) {
  // The 0.3 seconds keep the run in "running" long enough for the loop below, which polls without
  // a pause, to see it.
  fs::path engine = ws_.script("engine", "#!/bin/sh\n: > app.bin\n[ \"$1\" = --headless ] && sleep 0.3\nexit 0\n");
  std::string project = ws_.add_project({{"main.lua", preview_test::kMain}});
  previews_.start_with_harness(ws_.root(), engine, ws_.root(), tool_, {{"id", project}}, std::nullopt);
  auto run = previews_.get(project);
  bool saw_running = false;
  for (;;) {
    // Phase and port are read as one pair; two separate reads could fall on either side of a
    // change and mix the states.
    auto [phase, port] = run->phase_and_port();
    if (phase == "running") saw_running = true;
    if (phase == "packing") {
      EXPECT_EQ(port, 0);
    }
    if (phase == "running") {
      EXPECT_NE(port, 0);
    }
    if (preview::is_final_phase(phase)) break;
  }
  previews_.stop_all();
  EXPECT_TRUE(saw_running);
  EXPECT_EQ(run->phase(), "finished");
  EXPECT_EQ(ws_.run_dirs(), 0);
}

}  // namespace
