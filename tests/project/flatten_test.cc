#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "project/flatten.h"

namespace {

using project_test::error_of;

project::FileMap files_of(const std::vector<std::string>& paths) {
  project::FileMap files;
  for (const auto& path : paths) files[path] = "content of " + path;
  return files;
}

std::vector<std::string> names_of(const project::FlatFiles& flat) {
  std::vector<std::string> names;
  for (const auto& [name, content] : flat) names.push_back(name);
  return names;
}

TEST(Flatten, NamesAndAliases) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"main.lua", "lib/util.lua"}, {"lib.util.lua", "main.lua", "util.lua"}},
      // Both would be aliased a.b.c.lua: ambiguous, neither gets it.
      {{"a/b.c.lua", "a.b/c.lua"}, {"b.c.lua", "c.lua"}},
      // The alias equals a taken name and is dropped silently.
      {{"lib.util.lua", "lib/util.lua"}, {"lib.util.lua", "util.lua"}},
      // An alias that differs only in case from a taken name is dropped too.
      {{"Lib.Util.lua", "lib/util.lua"}, {"Lib.Util.lua", "util.lua"}},
      // Only Lua files get aliases, the test being case-blind.
      {{"img/logo.png", "ui/Page.LUA"}, {"Page.LUA", "logo.png", "ui.Page.LUA"}},
      // Aliases over 31 bytes are dropped; the base name still counts.
      {{"abcdefghijklmnopq/qrstuvwxyz.lua"}, {"qrstuvwxyz.lua"}},
      {{"abcdefghijklmnop/qrstuvwxyz.lua"}, {"abcdefghijklmnop.qrstuvwxyz.lua", "qrstuvwxyz.lua"}},
      // Documents, firmware, dot files and the screen's own sources stay.
      {{"README.md", "notes/guide.md", "app.SOC", "boot.Quelor", ".gitignore", "x/.hidden.lua",
        "wdx/wdx.c", "WDX/Wdx_Project.H", "wdx/project.wdx.json", "wdx/screen.lua", "main.lua"},
       {"main.lua", "screen.lua", "wdx.screen.lua"}},
  };
  for (const auto& c : cases) {
    auto files = files_of(c.paths);
    EXPECT_EQ(names_of(project::flatten(files)), c.names) << c.paths.front();
  }
}

TEST(Flatten, ContentsAreBorrowedFromTheFileMap) {
  auto files = files_of({"lib/util.lua"});
  auto flat = project::flatten(files);
  const std::string& original = files.at("lib/util.lua");
  EXPECT_EQ(flat.at("util.lua").data(), original.data());
  EXPECT_EQ(flat.at("lib.util.lua").data(), original.data());
}

TEST(Flatten, UsesFullUnicodeLowerCase) {
  // "ΣΑ.lua" and "σα.lua" meet under Unicode lower-casing, not ASCII.
  auto files = files_of({"a/ΣΑ.lua", "b/σα.lua"});
  EXPECT_EQ(error_of([&] { project::flatten(files); }), "/luadb 文件名冲突：b/σα.lua");
}

TEST(Flatten, Failures) {
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  const std::string name31(27, 'n');
  const Case cases[] = {
      // lib/util.lua sorts first and takes the name.
      {{"main.lua", "lib/util.lua", "util.lua"}, "/luadb 文件名冲突：util.lua"},
      {{"Main.lua", "main.lua"}, "/luadb 文件名冲突：main.lua"},
      {{"a/" + name31 + "x.lua"}, "/luadb 文件名超过 31 字节：a/" + name31 + "x.lua"},
      // Byte count, not characters: 10 three-byte characters + ".lua" = 34.
      {{"一二三四五六七八九十.lua"}, "/luadb 文件名超过 31 字节：一二三四五六七八九十.lua"},
  };
  for (const auto& c : cases) {
    auto files = files_of(c.paths);
    EXPECT_EQ(error_of([&] { project::flatten(files); }), c.message);
  }
  auto files = files_of({"a/" + name31 + ".lua"});  // exactly 31 bytes
  EXPECT_EQ(names_of(project::flatten(files)), std::vector<std::string>{name31 + ".lua"});
}

}  // namespace
