// The source check: main.lua's entry checks on cleaned text, and the
// flashing tool's analysis as shell-script stand-ins report it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/files.h"
#include "preview/fixture.h"
#include "preview/validate.h"

namespace {

using common::json;
using preview_test::Workspace;
namespace fs = std::filesystem;

// Meets the three entry checks: PROJECT and VERSION are defined and sys.run() is called. Tests
// that use it see problems from the tool or the other files alone.
constexpr char kGoodMain[] = "PROJECT = \"p\"\nVERSION = \"1.0.0\"\nsys.run()\n";

// An analysis that lists every file of lua/ (plus `extra` elements),
// reports `syntax` and exits with `code`.
std::string analysis(std::string syntax, int code, const std::string& extra = "") {
  // The text ends up inside a double-quoted shell string, so its quotes need a backslash: "a"
  // becomes \"a\". The step of 2 passes the new backslash and the quote; a step of 1 would find
  // the same quote again without end.
  for (std::size_t at = 0; (at = syntax.find('"', at)) != std::string::npos; at += 2) syntax.insert(at, "\\");
  // The script's fourth argument is the work folder. The loop appends one element with a trailing
  // comma per file in lua/, and ${files%,} drops the last comma to keep the JSON valid. For the
  // same reason `extra` must end in a comma and have its quotes escaped for the shell.
  return "#!/bin/sh\nfiles=\"" + extra +
         "\"\nfor f in \"$4\"/lua/*; do files=\"$files{\\\"file\\\":\\\"$(basename \"$f\")\\\"},\"; done\n"
         "echo \"{\\\"command\\\":\\\"project.analyze\\\",\\\"data\\\":{\\\"external_modules\\\":[\\\"sys\\\"],"
         "\\\"files\\\":[${files%,}],\\\"syntax_errors\\\":" +
         syntax + "}}\"\nexit " + std::to_string(code) + "\n";
}

// A tool that prints `line` and exits with `code`.
std::string printing(const std::string& line, int code) {
  // The quoted 'EOF' stops the shell from expanding the text, so JSON can be passed as it is. A
  // line that reads EOF would end it early.
  return "#!/bin/sh\ncat <<'EOF'\n" + line + "\nEOF\nexit " + std::to_string(code) + "\n";
}

class SourceCheck : public ::testing::Test {
 protected:
  json check(const std::map<std::string, std::string>& files, const fs::path& tool) {
    // Folders are numbered from 1 within a test, and some tests rely on that by looking into
    // "run-1" afterwards.
    fs::path work = ws_.root() / ("run-" + std::to_string(++runs_));
    fs::create_directory(work);
    // The views borrow the text in `files`, which the caller keeps alive until validate has
    // returned.
    std::map<std::string, std::string_view> views(files.begin(), files.end());
    return preview::validate(work, views, tool, stop_, std::chrono::seconds(60));
  }
  json check(const std::map<std::string, std::string>& files, const std::string& tool_text) {
    // runs_ goes up in the overload called here, so runs_ + 1 gives the script the number of its
    // run folder: tool1 goes with run-1.
    return check(files, ws_.script("tool" + std::to_string(runs_ + 1), tool_text));
  }
  // The one error text of an "unavailable" result.
  std::string unavailable(const json& result) {
    EXPECT_EQ(result["status"], "unavailable") << result;
    EXPECT_EQ(result["entryErrors"], json::array()) << result;
    EXPECT_FALSE(result.contains("filesChecked"));
    // Returning the whole result makes the caller's comparison fail with something to read, and
    // avoids indexing an empty array below.
    if (result["syntaxErrors"].size() != 1) return result.dump();
    EXPECT_EQ(result["syntaxErrors"][0]["file"], "main.lua");
    return result["syntaxErrors"][0]["error"].get<std::string>();
  }

  Workspace ws_;
  std::atomic<bool> stop_{false};
  int runs_ = 0;
};

// Names must count as definitions only in real code, so comments, quoted strings and long brackets
// are taken out first. An escaped quote does not end a string, and a line comment hides nothing
// after its line.
TEST(EntryChecks, NamesInCommentsStringsOrComparisonsDoNotCount) {
  const std::string kProject = "请定义 PROJECT。";
  struct Case {
    std::string text;
    bool project_defined;
  } cases[] = {
      {"-- PROJECT = 1\n", false},
      {"--[[ PROJECT = 1\n]]\n", false},
      {"--[[ never closed PROJECT = 1\n", false},
      {"x = \"PROJECT = 1\"\n", false},
      {"x = 'a\\' PROJECT = 1'\n", false},
      {"x = [[\nPROJECT = 1]]\n", false},
      {"if PROJECT == 1 then end\n", false},
      {"PROJECT =", false},  // nothing after the sign
      {"local PROJECT=1\n", true},
      {"PROJECT=\"x\"\n", true},
      {"x = \"unclosed\nPROJECT = 2\n", true},  // an unclosed quote hides nothing
      {"--[[ a ]] PROJECT = 1\n", true},
  };
  for (const auto& c : cases) {
    auto errors = preview::entry_errors(c.text);
    // The samples lack VERSION and sys.run() as well, so the test looks for the PROJECT message
    // and does not expect an empty list.
    bool missing = std::find(errors.begin(), errors.end(), kProject) != errors.end();
    EXPECT_EQ(missing, !c.project_defined) << c.text;
  }
  // Empty text gives the three messages, in this fixed order.
  EXPECT_EQ(preview::entry_errors(""),
            (std::vector<std::string>{kProject, "请定义 VERSION。", "请在任务注册后调用 sys.run()。"}));
  EXPECT_TRUE(preview::entry_errors(kGoodMain).empty());
}

TEST(EntryChecks, LongLiteralsAndManyUnclosedOpenersStayCheap) {
  std::string literal = "PROJECT = \"" + std::string(100'000, 'x') + "\"\nVERSION = 1\nsys.run()\n";
  EXPECT_TRUE(preview::entry_errors(literal).empty());
  std::string openers;
  // Unlike an unclosed block comment, an unclosed "[[" hides nothing, so the definitions after the
  // 50,000 openers must still be found.
  for (int i = 0; i < 50'000; ++i) openers += "[[";
  // A rescan of the text per opener would take minutes here.
  EXPECT_EQ(preview::entry_errors(openers + "\nPROJECT = 1\nVERSION = 1\nsys.run()\n").size(), 0u);
}

TEST_F(SourceCheck, TheToolsVerdictDecidesTheStatus) {
  json error = {{"error", "unexpected symbol near '='"}, {"file", "main.lua"}, {"line", 4}};
  struct Case {
    std::string tool;
    std::string status;
    json syntax;
  } cases[] = {
      {analysis("[" + error.dump() + "]", 1), "failed", json::array({error})},
      {analysis("[]", 0), "passed", json::array()},
  };
  for (const auto& c : cases) {
    // The extension is matched without regard to case, so "UTIL.LUA" is a Lua file and "a.txt" is
    // not. The list of checked files is in byte order, which puts upper case before lower case.
    json result = check({{"main.lua", kGoodMain}, {"UTIL.LUA", "return 1\n"}, {"a.txt", "x"}}, c.tool);
    EXPECT_EQ(result["status"], c.status) << result;
    // Exit code 1 together with reported errors is a proper verdict, "failed". The same code with
    // an empty error list makes the check unavailable, as a later test shows.
    EXPECT_EQ(result["syntaxErrors"], c.syntax);
    EXPECT_EQ(result["entryErrors"], json::array());
    EXPECT_EQ(result["filesChecked"], json::array({"UTIL.LUA", "main.lua"}));
    EXPECT_EQ(result["externalModules"], json::array({"sys"}));
  }
  // This is the first case's work folder. Lua files are written to it under their own names, and
  // the text file is left out.
  fs::path work = ws_.root() / "run-1";
  EXPECT_EQ(common::read_file(work / "lua" / "UTIL.LUA"), "return 1\n");
  EXPECT_FALSE(fs::exists(work / "lua" / "a.txt"));
  EXPECT_EQ(common::read_file(work / "quelor-project.toml").size(), 153u);
}

TEST_F(SourceCheck, EntryErrorsFailTheCheckAndALeadingBomIsIgnored) {
  // VERSION is missing while the tool finds nothing wrong, so the entry error alone has to turn
  // the status to "failed".
  json result = check({{"main.lua", "PROJECT = 1\nsys.run()\n"}}, analysis("[]", 0));
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["entryErrors"], json::parse(R"([{"error":"请定义 VERSION。","file":"main.lua"}])"));
  // The text opens with two byte order marks, and PROJECT straight after them is still recognized.
  result = check({{"main.lua", "\xEF\xBB\xBF\xEF\xBB\xBFPROJECT = \"x\"\nVERSION = 1\nsys.run()\n"}}, analysis("[]", 0));
  EXPECT_EQ(result["status"], "passed") << result;
}

TEST_F(SourceCheck, AFileTheProjectLacksMayBeListed) {
  // The tool may list more than the project holds. filesChecked names the project's own files, so
  // "other.lua" is not in it.
  json result = check({{"main.lua", kGoodMain}}, analysis("[]", 0, "{\\\"file\\\":\\\"other.lua\\\"},"));
  EXPECT_EQ(result["status"], "passed") << result;
  EXPECT_EQ(result["filesChecked"], json::array({"main.lua"}));
}

TEST_F(SourceCheck, AFailedCheckIsUnavailableWithItsReason) {
  const std::string kSkipped =
      R"({"command":"project.analyze","data":{"files":[{"file":"main.lua"}],"syntax_errors":[]}})";
  struct Case {
    std::string tool;
    std::string expected;
  } cases[] = {
      {analysis("[]", 1), "quelor-cli 源码检查失败。"},
      {printing("nothing to say", 0), "quelor-cli 未返回源码检查结果。"},
      {printing(R"({"command":"project.build","data":{"files":[],"syntax_errors":[]}})", 0),
       "quelor-cli 未返回源码检查结果。"},
      {printing(R"({"command":"project.analyze","data":{"files":{},"syntax_errors":[]}})", 0), "源码检查结果无效。"},
      {printing(kSkipped, 0), "quelor-cli 未检查全部 Lua 文件。"},
      {analysis("null", 0), "源码检查结果缺少语法诊断。"},
  };
  for (const auto& c : cases) {
    // The project has two Lua files, which is what makes kSkipped incomplete: it lists main.lua
    // and leaves out b.lua. The other rows fail on the exit code, on output that is no analysis,
    // and on `files` or `syntax_errors` not being an array.
    EXPECT_EQ(unavailable(check({{"main.lua", kGoodMain}, {"b.lua", "return 2\n"}}, c.tool)), c.expected) << c.tool;
  }
}

TEST_F(SourceCheck, AMissingToolOrABadFileIsUnavailableAndHidesEntryErrors) {
  std::string missing =
      unavailable(check({{"main.lua", "PROJECT = 1\nsys.run()\n"}}, ws_.root() / "no-such-tool"));
  EXPECT_TRUE(missing.starts_with("无法启动 ")) << missing;
  // The byte 0xff cannot occur in UTF-8. The message names the file and goes on with details after
  // the colon, so the test compares its start.
  std::string encoding = unavailable(check({{"main.lua", kGoodMain}, {"bad.lua", "x = '\xff'"}}, analysis("[]", 0)));
  EXPECT_TRUE(encoding.starts_with("bad.lua 需使用 UTF-8 编码。: ")) << encoding;
}

TEST_F(SourceCheck, AStopKillsTheToolAndTheCheckIsUnavailable) {
  // The tool reports, marks that it did, and hangs until it is killed.
  std::string tool = analysis("[]", 0);
  // rfind picks the script's last line, and 6 is the length of "exit 0". With exec the sleep takes
  // over the shell's process, so killing the tool leaves no sleeping child behind.
  tool.replace(tool.rfind("exit 0"), 6, "touch \"$4/reported\"\nexec sleep 600");
  fs::path marker = ws_.root() / "run-1" / "reported";
  std::thread stopper([&] {
    // The stop is set once the marker exists, after the script has printed a complete report. The
    // result must still be unavailable, so a report from a tool that was killed does not count.
    if (preview_test::eventually([&] { return fs::exists(marker); })) stop_ = true;
  });
  json result = check({{"main.lua", kGoodMain}}, tool);
  // Joined before the checks, since the thread refers to the local marker and must have ended
  // before the test returns.
  stopper.join();
  EXPECT_EQ(unavailable(result), "quelor-cli 源码检查失败。");
}

}  // namespace
