/*
 * Pins the exact argument lists with which the command-line tool is called, by building commands
 * and comparing them without starting a process. Some builders return bare arguments, which
 * json_command() completes with the program and the JSON output switch; the others return a whole
 * process::Command, which argv_of() checks and reduces to its arguments. The comparisons are
 * between vectors, so order counts and a port name with blanks or shell characters must stay one
 * element. The last test pins the time limits that go with these calls.
 */
#include "flash/cli_commands.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// Full argv after the program, as the tool receives it.
Args argv_of(const process::Command& command, const std::filesystem::path& cli) {
  EXPECT_EQ(command.program, cli);
  // The builders leave the working directory unset and the environment list empty, so one that
  // starts to set either fails here even if its arguments still match.
  EXPECT_FALSE(command.cwd.has_value());
  EXPECT_TRUE(command.env.empty());
  return command.args;
}

const std::filesystem::path kCli = "/opt/res/_local/flash-resources/quelor-cli";
// Names with blanks and shell characters pass as single arguments.
const std::string kHostilePort = "/dev/cu.usb serial; rm -rf $HOME";

TEST(JsonFormCommands, PinTheirArgumentsInOrder) {
  // Optional switches are appended at the end. For the file system builder the fifth field adds
  // --luac and the sixth adds --luac-debug 0, but only together with the fifth; leaving both out
  // of the braces gives neither switch.
  struct Case {
    Args built;
    Args expected;
  } cases[] = {
      {flash::list_ports_args(), {"serial", "list"}},
      {flash::soc_info_args("/a b/Quelor-SoC_V1033_Vyx5303_103.soc"),
       {"soc", "info", "/a b/Quelor-SoC_V1033_Vyx5303_103.soc"}},
      {flash::enter_boot_args(kHostilePort), {"device", "boot", "--chip", "ec718", "--port", kHostilePort}},
      {flash::reboot_args(kHostilePort, false), {"device", "reboot", "--port", kHostilePort}},
      {flash::reboot_args(kHostilePort, true), {"device", "reboot", "--port", kHostilePort, "--chip", "ec718"}},
      {flash::build_filesystem_args({"/s/staging", "/s/script.bin", 32, 1024}),
       {"build", "filesystem", "--src", "/s/staging", "--output", "/s/script.bin", "--bitw", "32",
        "--max-size-kb", "1024"}},
      {flash::build_filesystem_args({"/s/staging", "/s/script.bin", 64, 640, true}),
       {"build", "filesystem", "--src", "/s/staging", "--output", "/s/script.bin", "--bitw", "64",
        "--max-size-kb", "640", "--luac"}},
      {flash::build_filesystem_args({"/s/staging", "/s/script.bin", 64, 640, true, true}),
       {"build", "filesystem", "--src", "/s/staging", "--output", "/s/script.bin", "--bitw", "64",
        "--max-size-kb", "640", "--luac", "--luac-debug", "0"}},
      // The debug switch only goes with compiling.
      {flash::build_filesystem_args({"/s/staging", "/s/script.bin", 32, 8, false, true}),
       {"build", "filesystem", "--src", "/s/staging", "--output", "/s/script.bin", "--bitw", "32",
        "--max-size-kb", "8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);

  // The output format goes before the subcommand here, while the log and analyze commands in the
  // next test carry it after theirs.
  EXPECT_EQ(argv_of(flash::json_command(kCli, flash::list_ports_args()), kCli),
            (Args{"--format", "json", "serial", "list"}));
}

TEST(LineFormCommands, PinTheirArgumentsInOrder) {
  using flash::ScriptPayload;
  // The payload kind picks the switch: a directory is passed with --script, a ready image with
  // --bin. The last flag of flash_command adds --luac-debug 0. In log_command the first flag picks
  // view-binary or view, and the second adds --probe.
  struct Case {
    process::Command built;
    Args expected;
  } cases[] = {
      {flash::flash_command(kCli, flash::FlashMode::kRun, "/f/fw.soc", kHostilePort,
                            {ScriptPayload::kDirectory, "/j/staging"}, false),
       {"--format", "jsonl", "flash", "run", "--soc", "/f/fw.soc", "--port", kHostilePort, "--script",
        "/j/staging"}},
      {flash::flash_command(kCli, flash::FlashMode::kScript, "/f/fw.soc", kHostilePort,
                            {ScriptPayload::kImage, "/a/script.bin"}, true),
       {"--format", "jsonl", "flash", "script", "--soc", "/f/fw.soc", "--port", kHostilePort, "--bin",
        "/a/script.bin", "--luac-debug", "0"}},
      {flash::log_command(kCli, kHostilePort, 6000000, true, true),
       {"log", "view-binary", "--format", "jsonl", "--port", kHostilePort, "--baud", "6000000", "--probe"}},
      {flash::log_command(kCli, kHostilePort, 115200, true, false),
       {"log", "view-binary", "--format", "jsonl", "--port", kHostilePort, "--baud", "115200"}},
      // Text mode never probes.
      {flash::log_command(kCli, kHostilePort, 115200, false, true),
       {"log", "view", "--format", "jsonl", "--port", kHostilePort, "--baud", "115200"}},
      {flash::option_help_command(kCli, {"flash", "run"}), {"flash", "run", "--help"}},
      {flash::option_help_command(kCli, {"build", "filesystem"}), {"build", "filesystem", "--help"}},
      {flash::analyze_command(kCli, "/w/run 1"),
       {"project", "analyze", "--dir", "/w/run 1", "--format", "jsonl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(argv_of(c.built, kCli), c.expected);

  EXPECT_EQ(flash::completion_label(flash::FlashMode::kRun), "flash.run");
  EXPECT_EQ(flash::completion_label(flash::FlashMode::kScript), "flash.script");
}

TEST(ToolTimeLimits, MatchWhatEachCallMayTake) {
  using namespace std::chrono_literals;
  // The first six limits are plain counts of seconds, the others chrono durations. Reading image
  // facts has two limits: 90 seconds when a flash starts, but 8 at launch.
  EXPECT_EQ(flash::kListPortsSeconds, 8u);
  EXPECT_EQ(flash::kSocInfoAtFlashStartSeconds, 90u);
  EXPECT_EQ(flash::kSocInfoAtLaunchSeconds, 8u);
  EXPECT_EQ(flash::kEnterBootSeconds, 5u);
  EXPECT_EQ(flash::kRebootSeconds, 5u);
  EXPECT_EQ(flash::kBuildFilesystemSeconds, 90u);
  EXPECT_EQ(flash::kFlashTimeLimit, 900s);
  EXPECT_EQ(flash::kLogSessionTimeLimit, 86400s);
  EXPECT_EQ(flash::kLogProbeTimeLimit, 2500ms);
  EXPECT_EQ(flash::kOptionHelpTimeLimit, 5s);
  EXPECT_EQ(flash::kAnalyzeTimeLimit, 15s);
}

}  // namespace
