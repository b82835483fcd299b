/*
 * Turns one output line of the log tool at a time into display text, error text and status fields.
 * A line goes to log_line first, and cli_log_error can then take what it rejects. The display text
 * feeds record_verification_log, which sees it uncut, and append, which keeps the array bounded.
 */
#include "flash/logs.h"

#include <algorithm>
#include <array>

#include "common/json.h"
#include "common/text.h"
#include "flash/json_text.h"
#include "project/text.h"

namespace flash {
namespace {

using project::text::ascii_lower;

}  // namespace

void append(nlohmann::json& logs, std::string_view text) {
  if (text.empty()) return;
  if (!logs.is_array()) logs = nlohmann::json::array();
  // With 150 lines held, this goes to 149 and the push below brings it back to 150.
  if (logs.size() >= kMaxLogLines) logs.erase(logs.begin());
  logs.push_back(std::string(common::first_chars(text, kMaxLogChars)));
}

std::optional<std::string> log_line(std::string_view line) {
  auto parsed = common::parse(line);
  if (!parsed || !is_text(common::arg(*parsed, "type"), "log_entry")) return std::nullopt;
  const auto& entry = common::arg(*parsed, "entry");
  auto text = common::text(common::arg(entry, "message"));
  if (!text) text = common::text(common::arg(entry, "raw"));
  if (!text) return std::nullopt;

  std::string_view prefix;
  if (auto level = common::text(common::arg(entry, "level"))) {
    // Lower-casing lets "WARN" and "Warn" match; other levels leave the prefix empty, and the bare
    // message is returned.
    std::string lower = ascii_lower(*level);
    if (lower == "warn" || lower == "warning") prefix = "W/";
    if (lower == "error" || lower == "fatal") prefix = "E/";
  }
  if (prefix.empty()) return text;
  // Level "Error", module "net" and message "timeout" give "E/net timeout"; without a module it
  // reads "E/device timeout".
  auto module = common::text(common::arg(entry, "module")).value_or("device");
  return std::string(prefix) + module + " " + *text;
}

std::optional<std::string> cli_log_error(std::string_view line) {
  auto parsed = common::parse(line);
  if (!parsed) return std::nullopt;
  if (!is_text(common::arg(*parsed, "type"), "error") && !is_text(common::arg(*parsed, "status"), "error")) {
    return std::nullopt;
  }
  auto text = common::text(common::arg(*parsed, "message"));
  if (!text) text = common::text(common::arg(*parsed, "error"));
  if (!text) return std::nullopt;
  return std::string(common::first_chars(*text, kMaxToolErrorChars));
}

void record_verification_log(nlohmann::json& status, const std::optional<std::string>& marker,
                             std::string_view line) {
  if (!status.is_object()) return;
  if (marker && common::trim(line) == *marker) {
    // A missing or unusable count is taken as 0, so the first marker stores 1.
    auto count = common::non_negative_integer(common::arg(status, "readyCount")).value_or(0);
    status["readyCount"] = count + 1;
  }
  auto current = common::text(common::arg(status, "errorLine"));
  // The first error line stays. This return sits below the marker count, so markers are still
  // counted after an error.
  if (current && !current->empty()) return;
  static constexpr std::array<std::string_view, 4> kSigns = {"stack traceback", "lua panic", "lua error",
                                                             "hardfault"};
  std::string lower = ascii_lower(line);
  // "E/" is the prefix log_line writes for error and fatal levels; the signs catch Lua errors and
  // hard faults logged at other levels.
  bool error = line.starts_with("E/") ||
               std::any_of(kSigns.begin(), kSigns.end(),
                           [&lower](std::string_view sign) { return lower.find(sign) != std::string::npos; });
  if (error) status["errorLine"] = std::string(common::first_chars(line, kMaxLogChars));
}

}  // namespace flash
