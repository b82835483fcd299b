/*
 * Checks how the path of the flash tool is chosen, how its help is searched for the "--luac-debug"
 * option, and how a call returns the data of its JSON answer. The path and single-line checks
 * start no process. The others run small shell scripts that ToolDir writes into a directory of its
 * own for each test, so arguments, output streams and exit codes are real.
 */
#include "flash/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "common/files.h"

namespace {

// A directory with small stand-in tools written as shell scripts.
class ToolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("flash-tool-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path tool(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The mode makes the script executable; without it the tool could not be started.
    common::atomic_write(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  std::filesystem::path dir_;
};

TEST(CliPath, ComesFromTheEnvironmentEvenWhenEmptyElseTheResourceDirectory) {
  EXPECT_EQ(flash::cli_resources("/r"), "/r/_local/flash-resources");
  EXPECT_EQ(flash::cli_path("/r", nullptr), "/r/_local/flash-resources/quelor-cli");
  EXPECT_EQ(flash::cli_path("/r", "/opt/other-cli"), "/opt/other-cli");
  // An empty value counts as set and is returned as it is; only a null falls back to the resource
  // directory.
  EXPECT_EQ(flash::cli_path("/r", ""), "");
}

TEST(LuacDebugOption, CountsOnlyTheWholeToken) {
  struct Case {
    // White space ends the token, including the wide space U+3000, but "=" does not:
    // "--luac-debug=<LEVEL>" is another token.
    const char* line;
    bool offered;
  } cases[] = {
      {"  --luac-debug <LEVEL>   debug info level", true},
      {"--luac-debug", true},
      {"opts:\u3000--luac-debug\u3000x", true},
      {"  --luac-debug=<LEVEL>", false},
      {"  --luac-debugger", false},
      {"  -luac-debug", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::has_luac_debug_option(c.line), c.offered) << c.line;
}

TEST_F(ToolDir, SupportsLuacDebugReadsTheHelpOfBothStreams) {
  // Exits with 9 unless called with exactly "flash run --help", and offers the option on the error
  // stream alone.
  auto offers = tool("offers", "[ \"$*\" = 'flash run --help' ] || exit 9\n"
                               "echo 'Usage: flash run [OPTIONS]'\necho '  --luac-debug <N>' >&2\n");
  auto lacks = tool("lacks", "echo '  --luac-debugger'\necho '  --luac-debug=0'\n");
  EXPECT_TRUE(flash::tool_supports_luac_debug(offers, {"flash", "run"}));
  EXPECT_FALSE(flash::tool_supports_luac_debug(lacks, {"flash", "run"}));
}

TEST_F(ToolDir, SupportsLuacDebugFailsOnAnUnsuccessfulExit) {
  // Prints the option and still exits with 2: the exit status outweighs the output.
  auto fails = tool("fails", "echo '--luac-debug'\nexit 2\n");
  try {
    flash::tool_supports_luac_debug(fails, {"build", "filesystem"});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "无法检查烧录 CLI 支持的参数（exit status: 2）。");
  }
  try {
    // A tool that cannot be started gives a different error, which names its path.
    flash::tool_supports_luac_debug(dir_ / "missing", {"flash", "run"});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "无法启动 " + (dir_ / "missing").string());
  }
}

TEST_F(ToolDir, ToolJsonPutsTheFormatFirstAndReturnsTheData) {
  // The stand-in answers with the arguments it received, one per element.
  auto echo = tool("echo-args",
                   "printf '{\"status\":\"ok\",\"data\":['\nsep=''\n"
                   "for a in \"$@\"; do printf '%s\"%s\"' \"$sep\" \"$a\"; sep=,; done\n"
                   "printf ']}'\n");
  // The last argument contains a space and comes back as one element, so arguments are not split
  // on the way.
  EXPECT_EQ(flash::tool_json(echo, {"device", "reboot", "--port", "/dev/cu.a b"}, 5),
            nlohmann::json({"--format", "json", "device", "reboot", "--port", "/dev/cu.a b"}));
}

}  // namespace
