/*
 * Turns the command line into Args with CLI11. Numeric options are first collected as strings,
 * checked by a validator built on parse_decimal, and converted only after the whole line has
 * parsed; options left out keep their default or stay empty. Help, version and usage errors end in
 * an exit status with their text already written.
 */
#include "main/args.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <limits>
#include <ostream>

#include "common/constants.h"

namespace service {
namespace {

// Validator for the numeric options: CLI11's own conversion accepts
// "0x10" and reads "010" as octal, which a port number must not.
CLI::Validator decimal(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (parse_decimal(value, max)) return {};
        return "Value " + value + " is not a decimal integer in 0.." + std::to_string(max);
      },
      "", "DECIMAL");
}

// Dereferences without a test, so `text` must already have passed decimal() with the same maximum:
// 65535 for the 16-bit ports, 4294967295 for the baud rate. The built-in defaults pass too.
template <class T>
T to_number(const std::string& text) {
  return static_cast<T>(*parse_decimal(text, std::numeric_limits<T>::max()));
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The largest 64-bit value has 20 digits; longer text is refused even when the excess is only
  // zero padding.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: with 1844674407370955161 read so far, a next
    // digit 5 gives exactly the 64-bit maximum and 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > max) return std::nullopt;
  return value;
}

std::variant<Args, int> Args::parse_from(const std::vector<std::string>& argv, std::ostream& out,
                                         std::ostream& err) {
  CLI::App app("Quelor Studio local workspace", "quelor-studio");
  app.set_version_flag("-V,--version", "quelor-studio " + std::string(common::kVersion));
  std::string port = "18765", tls_port = "18768", wdx_baud = "115200";
  std::string device_port, state_dir, engine, resources, flash_port, test_port, board;
  Args args;

  app.add_option("--port", port)->type_name("<PORT>")->check(decimal(65535))->capture_default_str();
  auto* state = app.add_option("--state-dir", state_dir)->type_name("<STATE_DIR>");
  auto* eng = app.add_option("--engine", engine)->type_name("<ENGINE>");
  auto* res = app.add_option("--resources", resources)->type_name("<RESOURCES>");
  auto* dev = app.add_option("--device-port", device_port)->type_name("<DEVICE_PORT>")->check(decimal(65535));
  app.add_option("--tls-port", tls_port)->type_name("<TLS_PORT>")->check(decimal(65535))->capture_default_str();
  auto* flash = app.add_option("--wdx-flash-port", flash_port)->type_name("<WDX_FLASH_PORT>");
  auto* test = app.add_option("--wdx-test-port", test_port)->type_name("<WDX_TEST_PORT>");
  auto* wdx_board = app.add_option("--wdx-board", board)->type_name("<WDX_BOARD>");
  app.add_option("--wdx-baud", wdx_baud)->type_name("<WDX_BAUD>")->check(decimal(4294967295u))->capture_default_str();
  app.add_flag("--mcp", args.mcp);
  app.add_flag("--no-browser", args.no_browser);
  // Together these make the flash port, test port and board all or nothing: either of the last two
  // needs the flash port, which needs both.
  flash->needs(test)->needs(wdx_board);
  test->needs(flash);
  wdx_board->needs(flash);
  // Runs after the last option is added, so it covers them all: giving one twice is a usage error,
  // not a silent override.
  for (auto* option : app.get_options()) {
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes them last-first
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with the Success code.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e, out, err);
      return 0;
    }
    std::string program =
        argv.empty() ? "quelor-studio" : std::filesystem::path(argv.front()).filename().string();
    err << "error: " << e.what() << "\n\nUsage: " << program << " [OPTIONS]\n\n"
        << "For more information, try '--help'.\n";
    return 2;
  }

  args.port = to_number<std::uint16_t>(port);
  args.tls_port = to_number<std::uint16_t>(tls_port);
  args.wdx_baud = to_number<std::uint32_t>(wdx_baud);
  // An option tests true only if it was given, so --device-port 0 is stored as 0 and stays
  // distinct from no option.
  if (*dev) args.device_port = to_number<std::uint16_t>(device_port);
  if (*state) args.state_dir = state_dir;
  if (*eng) args.engine = engine;
  if (*res) args.resources = resources;
  if (*flash) args.wdx_flash_port = flash_port;
  if (*test) args.wdx_test_port = test_port;
  if (*wdx_board) args.wdx_board = board;
  return args;
}

}  // namespace service
