// The literal scan of resource target inference: the references a
// project's Lua files make to files.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace resource_targets {

struct References {
  // ASCII-lower-cased last components of relative asset-like literals.
  std::set<std::string> relative;
  // ASCII-lower-cased last component -> literals without their leading
  // "/" ("sd/...", "little_flash/...", "luadb/...").
  std::map<std::string, std::set<std::string>> absolute;
  // Whole literals "/sd/.../" or "/little_flash/.../" naming a directory.
  std::set<std::string> directories;
};

// Adds the references of one Lua source text (valid UTF-8) to `refs`.
void scan_lua(std::string_view text, References& refs);

}  // namespace resource_targets
