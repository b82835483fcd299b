/*
 * Builds argument lists for the command-line tool and runs nothing itself. The functions that
 * return plain word lists are meant to pass through json_command, which puts the tool path and the
 * JSON format option in front; the others return complete commands. Options are appended only when
 * their flags ask for them, so argument order is fixed by this code.
 */
#include "flash/cli_commands.h"

namespace flash {
namespace {

constexpr const char* kChip = "ec718";

}  // namespace

std::vector<std::string> list_ports_args() { return {"serial", "list"}; }

std::vector<std::string> soc_info_args(const std::filesystem::path& image) {
  // On POSIX native() is the path's own byte string. It goes in unquoted, so a path with spaces
  // stays one argument.
  return {"soc", "info", image.native()};
}

std::vector<std::string> enter_boot_args(std::string_view port) {
  return {"device", "boot", "--chip", kChip, "--port", std::string(port)};
}

std::vector<std::string> reboot_args(std::string_view port, bool with_chip) {
  std::vector<std::string> args{"device", "reboot", "--port", std::string(port)};
  if (with_chip) args.insert(args.end(), {"--chip", kChip});
  return args;
}

std::vector<std::string> build_filesystem_args(const ScriptImage& image) {
  std::vector<std::string> args{"build",
                                "filesystem",
                                "--src",
                                image.source_dir.native(),
                                "--output",
                                image.output.native(),
                                "--bitw",
                                std::to_string(image.bit_width),
                                "--max-size-kb",
                                std::to_string(image.max_size_kb)};
  // luac_debug_zero has no effect unless luac is set. With bit_width 32, max_size_kb 512 and both
  // flags on, the list ends "--bitw" "32" "--max-size-kb" "512" "--luac" "--luac-debug" "0".
  if (image.luac) {
    args.emplace_back("--luac");
    if (image.luac_debug_zero) args.insert(args.end(), {"--luac-debug", "0"});
  }
  return args;
}

process::Command json_command(const std::filesystem::path& cli, std::vector<std::string> args) {
  // The format option must come before the subcommand here, so args are appended after it:
  // list_ports_args() yields cli "--format" "json" "serial" "list". The words are moved, as args
  // is this function's own copy.
  process::Command command{cli, {"--format", "json"}};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  return command;
}

// Both flash_command and completion_label take their word from here, so the subcommand sent and
// the label expected back stay in step: kRun gives "run" and "flash.run".
std::string_view mode_word(FlashMode mode) { return mode == FlashMode::kRun ? "run" : "script"; }

std::string completion_label(FlashMode mode) { return "flash." + std::string(mode_word(mode)); }

std::string_view script_flag(ScriptPayload::Kind kind) {
  return kind == ScriptPayload::kDirectory ? "--script" : "--bin";
}

process::Command flash_command(const std::filesystem::path& cli, FlashMode mode,
                               const std::filesystem::path& image, std::string_view port,
                               const ScriptPayload& script, bool luac_debug) {
  // The firmware image is passed in both modes, also when only the script is written. A script
  // image at /tmp/s.bin in kScript mode gives "flash" "script" "--soc" image "--port" port "--bin"
  // "/tmp/s.bin".
  process::Command command{cli,
                           {"--format", "jsonl", "flash", std::string(mode_word(mode)), "--soc",
                            image.native(), "--port", std::string(port),
                            std::string(script_flag(script.kind)), script.path.native()}};
  // Nothing here checks that the tool knows this option, so the caller must establish that before
  // setting luac_debug.
  if (luac_debug) command.args.insert(command.args.end(), {"--luac-debug", "0"});
  return command;
}

process::Command log_command(const std::filesystem::path& cli, std::string_view port,
                             std::uint64_t baud, bool binary, bool probe) {
  // Here the format option follows the subcommand, unlike in flash_command, where it comes first.
  process::Command command{cli,
                           {"log", binary ? "view-binary" : "view", "--format", "jsonl", "--port",
                            std::string(port), "--baud", std::to_string(baud)}};
  // A probe request is ignored for the text view, which gets no such option.
  if (binary && probe) command.args.emplace_back("--probe");
  return command;
}

process::Command option_help_command(const std::filesystem::path& cli,
                                     const std::vector<std::string>& words) {
  // The words are copied and the help option goes last, so {"flash", "run"} asks for the help of
  // that subcommand: cli "flash" "run" "--help".
  process::Command command{cli, words};
  command.args.emplace_back("--help");
  return command;
}

process::Command analyze_command(const std::filesystem::path& cli, const std::filesystem::path& dir) {
  return {cli, {"project", "analyze", "--dir", dir.native(), "--format", "jsonl"}};
}

}  // namespace flash
