// The command line of quelor-studio: options only, no configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace service {

struct Args {
  std::uint16_t port = 18765;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> engine;
  std::optional<std::filesystem::path> resources;
  std::optional<std::uint16_t> device_port;
  std::uint16_t tls_port = 18768;
  std::optional<std::string> wdx_flash_port;
  std::optional<std::string> wdx_test_port;
  std::optional<std::string> wdx_board;
  std::uint32_t wdx_baud = 115200;
  bool mcp = false;
  bool no_browser = false;  // accepted, read by nothing

  // Parses `argv` (argv[0] is the program path). Returns the options, or
  // the exit status after printing: 0 for --help and --version (on
  // `out`), 2 for a usage error (message and usage line on `err`).
  static std::variant<Args, int> parse_from(const std::vector<std::string>& argv,
                                            std::ostream& out, std::ostream& err);
};

// "Strict decimal": an optional "+", then digits only, within [0, max].
std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max);

}  // namespace service
