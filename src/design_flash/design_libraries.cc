// Strict library resolution for designer artifacts: the shared resolver,
// fed with the firmware's built-in modules, the designer's explicit list,
// the default-library snapshot, and a reader that takes a module from the
// flashing tool's own library only after checking it against the tool
// manifest's size and digest.
#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "design_flash/design_flash.h"
#include "design_flash/internal.h"
#include "flash/flash.h"

namespace design_flash {
namespace {

namespace fs = std::filesystem;
using common::arg;
using nlohmann::json;

constexpr std::string_view kLua = ".lua";

// Module name -> its entry of the tool library's "files" (a later entry
// wins); entries whose path is no ".lua" text are left out.
std::map<std::string, json> tool_library(const json& files) {
  std::map<std::string, json> out;
  for (const auto& entry : files) {
    auto path = common::text(arg(entry, "path"));
    if (!path || !path->ends_with(kLua)) continue;
    out[path->substr(0, path->size() - kLua.size())] = entry;
  }
  return out;
}

// Reads the module file `file` of the tool's library, proven by its entry.
std::string read_tool_module(const fs::path& resources, const json& library, const json& entry,
                             const std::string& file) {
  auto dir = common::text(arg(library, "path"));
  if (!dir) internal::fail("扩展库路径无效。");
  fs::path path = common::resolved(resources / *dir / file);
  if (!common::is_within(path, common::resolved(resources))) internal::fail("扩展库路径无效。");
  std::string bytes = common::read_file(path);
  auto size = common::non_negative_integer(arg(entry, "size"));
  if (!size || *size != bytes.size() || arg(entry, "sha256") != hash(bytes)) {
    throw common::Error(fmt::format("平台默认库校验失败：{}", file));
  }
  return bytes;
}

}  // namespace

lua_libraries::Libraries libraries(const flash::Flash& flash, std::map<std::string, std::string>& files,
                                   const json& manifest, const json& included_modules,
                                   const std::optional<default_libraries::Snapshot>& snapshot) {
  const json& library = arg(manifest, "library");
  const json& listed = arg(library, "files");
  if (!listed.is_array()) internal::fail("缺少扩展库清单。");
  const std::map<std::string, json> tool = tool_library(listed);
  const json& builtins = arg(arg(manifest, "firmware"), "builtinModules");
  if (!builtins.is_array()) internal::fail("缺少固件内置库清单。");
  const fs::path resources = flash.cli_resources;
  lua_libraries::LibraryReader reader = [&](const std::string& file) -> std::optional<std::string> {
    auto it = tool.find(file.substr(0, file.size() - kLua.size()));
    if (it == tool.end()) return std::nullopt;
    return read_tool_module(resources, library, it->second, file);
  };
  return lua_libraries::resolve_libraries(files, builtins, included_modules, true, snapshot, reader);
}

}  // namespace design_flash
