// The command lines of the flashing tool `quelor-cli`, each with its time
// limit. Every argument is one argv entry, passed to the tool as it is:
// ports, paths and directories cannot change what the command does.
//
// JSON-form calls ("--format" "json" first, run through process::json)
// are built as the words after "--format" "json", the form the flashing
// service's `command` takes; `json_command` makes the full command.
// Line-form calls (JSON lines, run through process::run_child) are built
// as complete commands. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process/command.h"

namespace flash {

// Time limits of the JSON-form calls, in whole seconds.
inline constexpr std::uint64_t kListPortsSeconds = 8;
inline constexpr std::uint64_t kSocInfoAtFlashStartSeconds = 90;
inline constexpr std::uint64_t kSocInfoAtLaunchSeconds = 8;
inline constexpr std::uint64_t kEnterBootSeconds = 5;
inline constexpr std::uint64_t kRebootSeconds = 5;
inline constexpr std::uint64_t kBuildFilesystemSeconds = 90;

// Time limits of the line-form calls.
inline constexpr std::chrono::seconds kFlashTimeLimit{900};
inline constexpr std::chrono::seconds kLogSessionTimeLimit{86400};
inline constexpr std::chrono::milliseconds kLogProbeTimeLimit{2500};
inline constexpr std::chrono::seconds kOptionHelpTimeLimit{5};
inline constexpr std::chrono::seconds kAnalyzeTimeLimit{15};

// "serial" "list": the serial ports the tool sees.
std::vector<std::string> list_ports_args();

// "soc" "info" image: facts of a firmware image.
std::vector<std::string> soc_info_args(const std::filesystem::path& image);

// "device" "boot" "--chip" "ec718" "--port" port: enter the BOOT mode.
std::vector<std::string> enter_boot_args(std::string_view port);

// "device" "reboot" "--port" port, then "--chip" "ec718" when `with_chip`
// (the SoC port of a native-USB device).
std::vector<std::string> reboot_args(std::string_view port, bool with_chip);

// A script image to build from a staged directory.
struct ScriptImage {
  std::filesystem::path source_dir;
  std::filesystem::path output;
  std::uint64_t bit_width = 32;
  std::uint64_t max_size_kb = 0;
  bool luac = false;             // compile the Lua sources ("--luac")
  bool luac_debug_zero = false;  // with "--luac-debug" "0"; only with luac
};

// "build" "filesystem" "--src" dir "--output" file "--bitw" n
// "--max-size-kb" n, then "--luac" and "--luac-debug" "0" as asked.
std::vector<std::string> build_filesystem_args(const ScriptImage& image);

// `cli` "--format" "json" args...
process::Command json_command(const std::filesystem::path& cli, std::vector<std::string> args);

// The flash subcommand: "run" writes firmware and script, "script" the
// script only.
enum class FlashMode { kRun, kScript };
std::string_view mode_word(FlashMode mode);

// The label of the tool's completion line, "flash." and the mode word.
std::string completion_label(FlashMode mode);

// What the flash writes as script: a directory of script files
// ("--script") or a script image file ("--bin").
struct ScriptPayload {
  enum Kind { kDirectory, kImage };
  Kind kind;
  std::filesystem::path path;
};
std::string_view script_flag(ScriptPayload::Kind kind);

// `cli` "--format" "jsonl" "flash" mode "--soc" image "--port" port,
// the script flag and path, then "--luac-debug" "0" when `luac_debug`
// (the tool offers that option).
process::Command flash_command(const std::filesystem::path& cli, FlashMode mode,
                               const std::filesystem::path& image, std::string_view port,
                               const ScriptPayload& script, bool luac_debug);

// `cli` "log" "view-binary" (binary) or "view", "--format" "jsonl"
// "--port" port "--baud" rate, and "--probe" when binary and probe.
process::Command log_command(const std::filesystem::path& cli, std::string_view port,
                             std::uint64_t baud, bool binary, bool probe);

// `cli` words... "--help".
process::Command option_help_command(const std::filesystem::path& cli,
                                     const std::vector<std::string>& words);

// `cli` "project" "analyze" "--dir" dir "--format" "jsonl". The caller
// sets the working directory.
process::Command analyze_command(const std::filesystem::path& cli, const std::filesystem::path& dir);

}  // namespace flash
