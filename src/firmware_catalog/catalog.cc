/*
 * Turns a catalog document into an immutable lookup table and answers queries on it. Parse checks
 * size, JSON syntax, format and then each module, filling the module list and the key index side
 * by side. Any fault throws and drops the partly filled catalog, so callers never see an
 * incomplete one. Queries apply the same ASCII lower-casing as parse, which is what makes the keys
 * match.
 */
#include "firmware_catalog/catalog.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "common/json.h"

namespace firmware_catalog {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes outside A to Z stay as they are, whatever the locale, so UTF-8 sequences are not altered.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// (?i)^Vyx[0-9]{1,12}[A-Z0-9]{0,12}$: after "vyx" in any case, a run of
// alphanumerics that starts with 1 to 12 digits and whose remainder after
// them is at most 12 long.
bool valid_module_name(std::string_view name) {
  if (name.size() < 3 || ascii_lower(name.substr(0, 3)) != "vyx") return false;
  auto rest = name.substr(3);
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  for (char c : rest) {
    if (!is_alnum(c)) return false;
  }
  // Digits beyond the twelfth count towards the tail. "Vyx" with 14 digits and a "W" has a rest of
  // 15; taking off 12 leaves 3, which is allowed.
  return digits >= 1 && rest.size() - std::min<std::size_t>(digits, 12) <= 12;
}

// ^[0-9]{1,6}$
bool valid_firmware_number(std::string_view number) {
  if (number.empty() || number.size() > 6) return false;
  for (char c : number) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// (?i)^[A-Z0-9][A-Z0-9_-]{0,63}$
bool valid_board(std::string_view board) {
  if (board.empty() || board.size() > 64 || !is_alnum(board.front())) return false;
  for (char c : board) {
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

using common::trim;

}  // namespace

FirmwareCatalog FirmwareCatalog::parse(std::string_view bytes) {
  // Checked before parsing, so an oversized document costs no JSON work.
  if (bytes.size() > kMaxDocumentBytes) throw common::Error("型号目录超过大小限制。");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(e.what());
  }
  // text yields an optional, and an empty one never equals the expected string, so a format
  // without a text value is refused.
  if (common::text(common::arg(doc, "format")) != std::string(kFormat)) {
    throw common::Error("型号目录格式不受支持。");
  }
  const auto& modules = common::arg(doc, "modules");
  if (!modules.is_array() || modules.empty()) throw common::Error("型号目录没有主控配置。");

  FirmwareCatalog catalog;
  for (const auto& module : modules) {
    auto name = common::text(common::arg(module, "name"));
    if (!name || !valid_module_name(*name)) throw common::Error("主控名称无效。");
    auto number = common::text(common::arg(module, "firmwareNumber"));
    if (!number || !valid_firmware_number(*number)) throw common::Error("固件编号无效。");
    const auto& boards = common::arg(module, "boards");
    if (!boards.is_array()) throw common::Error("型号别名列表无效。");

    // The module's own name is its first key, so it can be looked up like a board and cannot clash
    // with any board in the catalog.
    std::vector<std::string> keys = {ascii_lower(*name)};
    // An entry that yields no text becomes an empty key, which valid_board refuses below.
    for (const auto& board : boards) keys.push_back(ascii_lower(common::text(board).value_or("")));
    for (auto& key : keys) {
      // Each key is inserted before the next is checked, so repeats within one module are caught
      // as well: after "A1", "a1" is refused.
      if (!valid_board(key) || catalog.board_index_.count(key) != 0) {
        throw common::Error("型号或别名无效或重复：" + key);
      }
      // modules_.size() is the position this module takes when it is appended after the loop;
      // appending it first would make every index one too high.
      catalog.board_index_.emplace(std::move(key), catalog.modules_.size());
    }
    catalog.modules_.push_back({*name, *number});
  }
  return catalog;
}

// Returns a copy, so the result may outlive the catalog. With the built-in document, " VYX6205 "
// becomes "vyx6205" and gives Vyx5301.
std::optional<Module> FirmwareCatalog::project_module(std::string_view board) const {
  auto it = board_index_.find(ascii_lower(trim(board)));
  if (it == board_index_.end()) return std::nullopt;
  return modules_[it->second];
}

std::vector<std::string> FirmwareCatalog::names() const {
  std::vector<std::string> out;
  out.reserve(modules_.size());
  for (const auto& module : modules_) out.push_back(module.name);
  return out;
}

}  // namespace firmware_catalog
