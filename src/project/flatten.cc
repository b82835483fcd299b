#include "project/flatten.h"

#include <array>
#include <set>

#include "common/error.h"
#include "project/text.h"

namespace project {
namespace {

// The microcontroller-side sources of the serial-screen protocol and its
// generated dictionary: they belong to the screen's firmware, not to the
// device's script area. Compared after ASCII lower-casing.
constexpr std::array<std::string_view, 7> kNeverFlattened = {
    "wdx/wdx.c",          "wdx/wdx.h",          "wdx/wdx_project.c",    "wdx/wdx_project.h",
    "wdx/wdx_mcu_demo.c", "wdx/wdx_mcu_demo.h", "wdx/project.wdx.json",
};

bool never_flattened(std::string_view path) {
  std::string lower = text::ascii_lower(path);
  for (auto excluded : kNeverFlattened) {
    if (lower == excluded) return true;
  }
  return false;
}

// Documents, firmware images and dot files stay off the device.
bool skipped_name(std::string_view name, std::string_view lower) {
  return name.starts_with('.') || lower.ends_with(".md") || lower.ends_with(".soc") ||
         lower.ends_with(".quelor");
}

struct Alias {
  std::string name;  // case as in the project path
  std::string_view content;
  bool ambiguous = false;
};

}  // namespace

FlatFiles flatten(const FileMap& files) {
  FlatFiles flat;
  std::set<std::string> taken;          // lower-cased base names
  std::map<std::string, Alias> aliases;  // lower-cased alias -> alias
  for (const auto& [path, content] : files) {
    if (never_flattened(path)) continue;
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                         : std::string_view(path).substr(slash + 1);
    std::string lower = text::unicode_lower(name);
    if (skipped_name(name, lower)) continue;
    if (name.size() > kMaxFlatNameBytes) throw common::Error("/luadb 文件名超过 31 字节：" + path);
    if (!taken.insert(lower).second) throw common::Error("/luadb 文件名冲突：" + path);
    flat.emplace(std::string(name), content);

    if (slash == std::string::npos || !lower.ends_with(".lua")) continue;
    std::string alias = path;
    for (auto& c : alias) {
      if (c == '/') c = '.';
    }
    if (alias.size() > kMaxFlatNameBytes) continue;
    auto [it, first] = aliases.try_emplace(text::unicode_lower(alias), Alias{alias, content});
    if (!first) it->second.ambiguous = true;
  }
  for (const auto& [lower, alias] : aliases) {
    if (alias.ambiguous || taken.contains(lower)) continue;
    flat.emplace(alias.name, alias.content);
  }
  return flat;
}

}  // namespace project
