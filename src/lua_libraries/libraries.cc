/*
 * Grows a project's file map with the library modules its Lua files require by literal name.
 * resolve runs two queues until both are empty: module names waiting to be added and Lua files
 * waiting to be scanned. Adding a module queues its file for scanning, and scanning a file through
 * the tokenizer and scan_requires queues the names it asks for, so the needs of a library are
 * followed too. Strict mode turns the silent skips for invalid, missing or clashing modules into
 * errors.
 */
#include "lua_libraries/libraries.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"

namespace lua_libraries {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_lua(const std::string& name) { return name.size() >= 4 && name.ends_with(".lua"); }

// The explicit library list: null gives none; an array of at most 100
// values gives their texts (a non-text counts as "").
std::deque<std::string> explicit_names(const nlohmann::json& libraries) {
  // The limit counts elements, duplicates and non-texts included. A non-text becomes "", which
  // is_module_name refuses later, so strict mode reports it and lenient mode skips it.
  std::deque<std::string> names;
  if (libraries.is_null()) return names;
  if (!libraries.is_array()) throw common::Error("扩展库列表无效。");
  if (libraries.size() > kMaxExplicitLibraries) throw common::Error("扩展库过多。");
  for (const auto& value : libraries) {
    names.push_back(value.is_string() ? value.get<std::string>() : std::string());
  }
  return names;
}

std::set<std::string> builtin_names(const nlohmann::json& builtins) {
  std::set<std::string> names;
  if (!builtins.is_array()) return names;
  for (const auto& value : builtins) {
    if (value.is_string()) names.insert(value.get<std::string>());
  }
  return names;
}

}  // namespace

// Dots and slashes are refused, so name + ".lua" is a single path component when a reader joins it
// to its directory.
bool is_module_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

LibraryReader directory_reader(fs::path dir) {
  return [dir = std::move(dir)](const std::string& module_file) -> std::optional<std::string> {
    fs::path path = dir / module_file;
    std::error_code error;
    // The error_code form makes a failed lookup count as absent instead of throwing.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return common::read_file(path);
  };
}

Requires scan_requires(const std::vector<lua::Token>& tokens) {
  Requires out;
  const std::size_t n = tokens.size();
  auto symbol = [&](std::size_t i, std::string_view text) {
    return i < n && tokens[i].is_symbol(text);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!tokens[i].is_symbol("require")) continue;
    if (i >= 1 && (symbol(i - 1, ".") || symbol(i - 1, ":"))) continue;  // a field or method
    // In pcall(require, "json") require is token i = 2, the comma moves j to 4, and with no
    // parenthesis there k = 4. In require("json") i = 0, j = 1 and k = 2. Either way k is the
    // argument.
    const bool pcall = i >= 2 && symbol(i - 2, "pcall") && symbol(i - 1, "(") && symbol(i + 1, ",");
    const std::size_t j = i + 1 + (pcall ? 1 : 0);
    const bool paren = symbol(j, "(");
    const std::size_t k = j + (paren ? 1 : 0);
    if (k >= n) {
      if (pcall || paren) out.dynamic = true;
      continue;
    }
    const auto& argument = tokens[k];
    if (argument.kind == lua::TokenKind::kSymbol) {
      // A plain symbol after a bare require, as in `local r = require` followed by `x = 1`, means
      // the function is only mentioned; a "{" is a call with a table argument.
      if (pcall || paren || argument.text == "{") out.dynamic = true;
      continue;
    }
    if (paren && !(symbol(k + 1, ")") || symbol(k + 1, ","))) {
      out.dynamic = true;  // a concatenation or another expression
      continue;
    }
    out.modules.emplace_back(argument.text);
  }
  return out;
}

Libraries resolve(FileSet& files, const nlohmann::json& builtins, const nlohmann::json& libraries,
                  bool strict, const std::optional<default_libraries::Snapshot>& snapshot,
                  const LibraryReader& reader) {
  std::deque<std::string> modules = explicit_names(libraries);  // queue A
  std::deque<std::string> scans;                                 // queue B
  std::set<std::string> lower_names;  // every file name, ASCII-lower-cased
  for (const auto& name : files.names()) {
    if (ends_with_lua(name)) scans.push_back(name);
    lower_names.insert(ascii_lower(name));
  }
  const std::set<std::string> firmware = builtin_names(builtins);
  std::set<std::string> added;
  Libraries out;

  auto add_module = [&](const std::string& name) {
    if (!is_module_name(name)) {
      if (strict) throw common::Error(fmt::format("扩展库名称无效：{}", name));
      return;
    }
    const std::string file = name + ".lua";
    // A module already in the map or in the firmware ends here, which also stops two modules that
    // require each other from looping.
    if (files.contains(file) || firmware.count(name) != 0) return;
    std::optional<std::string> bytes;
    if (snapshot) {
      auto it = snapshot->modules.find(file);
      if (it != snapshot->modules.end()) bytes = it->second;
    } else if (reader) {
      bytes = reader(file);
    }
    if (!bytes) {
      if (strict) throw common::Error(fmt::format("缺少固件或 Lua 依赖：{}", name));
      return;
    }
    // With a project file "JSON.lua", requiring json gets past the exact test above but clashes
    // here, as both lower to "json.lua".
    if (lower_names.count(ascii_lower(file)) != 0) {
      if (strict) throw common::Error(fmt::format("扩展库与工程同名文件冲突：{}", file));
      return;
    }
    // These steps go together: files and lower_names must agree for the two tests above, and the
    // queued file is what brings in the library's own requirements.
    files.insert(file, std::move(*bytes));
    lower_names.insert(ascii_lower(file));
    scans.push_back(file);
    added.insert(name);
  };

  auto scan_file = [&](const std::string& file) {
    std::string_view text = files.bytes(file);
    lua::check_utf8(text);
    Requires found = scan_requires(lua::tokenize(text));
    for (auto& name : found.modules) modules.push_back(std::move(name));
    if (found.dynamic) {
      out.warnings.push_back(fmt::format("动态加载模块需在扩展库设置中显式包含：{}", file));
    }
  };

  // Names go first, so the explicit list is dealt with before any file is scanned.
  while (!modules.empty() || !scans.empty()) {
    if (!modules.empty()) {
      std::string name = std::move(modules.front());
      modules.pop_front();
      add_module(name);
    } else {
      std::string file = std::move(scans.front());
      scans.pop_front();
      scan_file(file);
    }
  }
  out.dependencies.assign(added.begin(), added.end());
  return out;
}

}  // namespace lua_libraries
