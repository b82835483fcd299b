/*
 * Tests how device paths in Lua scripts decide where a project's asset files belong. scan_lua
 * collects the string literals of one script into References, sorted into relative names, absolute
 * paths and directories; infer uses the scripts to move a file into the resources when one target
 * is clear, or else to list candidate targets for it. The Infer tests go through the local infer
 * helper and compare all three maps, while the Scan tests look at the collected references
 * themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_targets/resource_targets.h"
#include "resource_targets/scan.h"

namespace {

using project::FileMap;
using resource_targets::Targets;

// The library's infer changes both maps in place and returns the targets, so the three are kept
// together for the checks.
struct Result {
  FileMap files;
  FileMap resources;
  Targets targets;
};

// The maps are taken by value, which leaves the tables of cases untouched and lets a test compare
// sizes before and after.
Result infer(FileMap files, FileMap resources = {}) {
  Result r{std::move(files), std::move(resources), {}};
  r.targets = resource_targets::infer(r.files, r.resources);
  return r;
}

std::vector<std::string> keys(const FileMap& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// A dot in a directory name does not help: for dir.png/readme the text after the last dot is
// "png/readme". Case is ignored, and a name may consist of the extension alone.
TEST(Asset, LooksAtTheTextAfterTheLastDot) {
  struct Case {
    const char* path;
    bool asset;
  };
  const Case cases[] = {
      {"logo.png", true},     {"font.TTF", true},     {"a/b/clip.Mp4", true}, {"data.bin", true},
      {"x.jpeg", true},       {"font.ttf.bak", false}, {"dir.png/readme", false}, {"png", false},
      {"trailing.", false},   {"main.lua", false},    {".svg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(resource_targets::asset(c.path), c.asset) << c.path;
}

TEST(Infer, MovesAnAssetNamedByOneDevicePathOnly) {
  // A move takes the file out of files and stores its content under the device path without the
  // leading slash. The match uses the last component only, so the img/ folder of the project plays
  // no part.
  auto r = infer({{"main.lua", R"(lcd.image("/sd/img/logo.png"))"}, {"img/logo.png", "LOGO"}});
  EXPECT_EQ(keys(r.files), std::vector<std::string>{"main.lua"});
  EXPECT_EQ(r.resources, (FileMap{{"sd/img/logo.png", "LOGO"}}));
  EXPECT_TRUE(r.targets.empty());

  // The key keeps the script's spelling.
  r = infer({{"main.lua", "f('/little_flash/Icons/Logo.PNG')"}, {"logo.png", "L"}});
  // Logo.PNG in the script finds logo.png in the project, since names are compared without regard
  // to case.
  EXPECT_EQ(keys(r.resources), std::vector<std::string>{"little_flash/Icons/Logo.PNG"});
}

TEST(Infer, KeepsCandidatesWhenTheDecisionIsNotClear) {
  struct Case {
    const char* what;
    FileMap files;
    FileMap resources;
    Targets targets;
    std::vector<std::string> moved;  // resource keys afterwards
  };
  // Three outcomes appear here: full device paths as candidates, directories as candidates when a
  // script names the file only relatively, or no entry at all. A use through /luadb/ prevents a
  // move but keeps a full device path as candidate; against mere directories it leaves the file
  // without candidates, as y.png shows.
  const Case cases[] = {
      {"also named relatively",
       {{"main.lua", "a('/sd/img/logo.png') b('logo.png')"}, {"img/logo.png", "L"}},
       {},
       {{"img/logo.png", {"/sd/img/logo.png"}}},
       {}},
      {"two files of that name",
       {{"main.lua", "a('/sd/logo.png')"}, {"a/logo.png", "A"}, {"b/logo.png", "B"}},
       {},
       {{"a/logo.png", {"/sd/logo.png"}}, {"b/logo.png", {"/sd/logo.png"}}},
       {}},
      {"also read from luadb",
       {{"main.lua", "a('/luadb/logo.png') b('/sd/logo.png')"}, {"logo.png", "L"}},
       {},
       {{"logo.png", {"/sd/logo.png"}}},
       {}},
      {"two device paths",
       {{"main.lua", "a('/sd/logo.png') b('/little_flash/x/LOGO.png')"}, {"logo.png", "L"}},
       {},
       {{"logo.png", {"/little_flash/x/LOGO.png", "/sd/logo.png"}}},
       {}},
      {"already a device resource",
       {{"main.lua", "a('/sd/logo.png')"}, {"logo.png", "L"}},
       {{"sd/LOGO.PNG", "R"}},
       {},
       {"sd/LOGO.PNG"}},
      {"directory reference",
       {{"main.lua", "dir = '/sd/pics/'; f(dir .. 'logo.png')"}, {"logo.png", "L"}},
       {},
       {{"logo.png", {"/sd/pics/"}}},
       {}},
      {"directories only for relatively named files",
       {{"main.lua", "dir = '/sd/pics/'; '/little_flash/'"}, {"logo.png", "L"}},
       {},
       {},
       {}},
      {"directories in order, luadb wins",
       {{"main.lua", "'/sd/b/' '/little_flash/a/' 'x.png' 'y.png' '/luadb/y.png'"}, {"x.png", "X"}, {"y.png", "Y"}},
       {},
       {{"x.png", {"/little_flash/a/", "/sd/b/"}}},
       {}},
      {"upper-case root is no device path",
       {{"main.lua", "a('/SD/logo.png')"}, {"logo.png", "L"}},
       {},
       {},
       {}},
      {"not an asset",
       {{"main.lua", "a('/sd/notes.txt')"}, {"notes.txt", "N"}},
       {},
       {},
       {}},
      {"only Lua files are scanned",
       {{"main.txt", "a('/sd/logo.png')"}, {"logo.png", "L"}},
       {},
       {},
       {}},
      {"a non-UTF-8 script is skipped",
       {{"main.lua", "a('/sd/logo.png') \xff"}, {"logo.png", "L"}},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    auto r = infer(c.files, c.resources);
    EXPECT_EQ(r.targets, c.targets) << c.what;
    EXPECT_EQ(keys(r.resources), c.moved) << c.what;
    // No case moves a file, so the number of files stays the same and the resource keys are those
    // given at the start.
    EXPECT_EQ(r.files.size(), c.files.size()) << c.what;
  }
}

TEST(Scan, SkipsCommentsLongStringsAndEscapes) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> relative;
  };
  // A literal with a backslash is dropped whole, but its escaped quote must not end it: after
  // 'it\'s.png' the scan has to resume behind the real closing quote to find b.png. Long brackets
  // close only at the same level, so ]] does not end [=[.
  const Case cases[] = {
      {"plain literals", R"(a("a.png") b('b.png'))", {"a.png", "b.png"}},
      {"line comment", "-- 'a.png'\n'b.png'", {"b.png"}},
      {"comment to the end", "-- 'a.png'", {}},
      {"long comment", "--[[ 'a.png' ]] 'b.png'", {"b.png"}},
      {"long comment with level", "--[==[ ]] 'a.png' ]==] 'b.png'", {"b.png"}},
      {"long string", "x = [[ 'a.png' ]] .. 'b.png'", {"b.png"}},
      {"long string with level", "x = [=[ ]] 'a.png' ]=] 'b.png'", {"b.png"}},
      {"unclosed long string", "x = [=[ 'a.png' ]] 'b.png'", {}},
      {"a lone [ is no bracket", "t[1] = 'a.png'", {"a.png"}},
      {"[= up to the end", "'a.png' [==", {"a.png"}},
      {"minus", "x = 1 - 2 'a.png'", {"a.png"}},
      {"escaped quote", R"('it\'s.png' 'b.png')", {"b.png"}},
      {"backslash path", R"('img\\a.png' "c.png")", {"c.png"}},
      {"other quote inside", R"("it's a.png" 'b.png')", {"b.png", "it's a.png"}},
      {"unterminated", "'b.png' 'a.png", {"b.png"}},
      {"last component, lower-cased", "'Img/Logo.PNG'", {"logo.png"}},
      {"path rule", "'../a.png' 'a:b.png' 'ok.png'", {"ok.png"}},
      {"empty", "'' \"\"", {}},
  };
  for (const Case& c : cases) {
    resource_targets::References refs;
    resource_targets::scan_lua(c.text, refs);
    // The expected names stand in sorted order, not in order of appearance, as in the case where
    // b.png precedes "it's a.png".
    EXPECT_EQ(std::vector<std::string>(refs.relative.begin(), refs.relative.end()), c.relative) << c.what;
  }
}

TEST(Scan, SortsAbsoluteAndDirectoryReferences) {
  resource_targets::References refs;
  // A trailing slash alone makes a directory reference, so /sd/file.txt/ counts as one. Other
  // roots, a bad character and a bare /sd yield nothing, not even a relative name.
  resource_targets::scan_lua(
      "'/sd/a/Logo.png' '/luadb/logo.png' '/little_flash/logo.png' '/sd/' '/sd/dir/' '/little_flash/x/' "
      "'/other/logo.png' '/other/' '/sd/bad:name.png' '/sd/file.txt/' '/sd'",
      refs);
  // All three files share one entry, keyed by the lower-cased last component. Its paths lose the
  // leading slash but keep their spelling, while directories keep both slashes.
  ASSERT_EQ(refs.absolute.size(), 1u);
  EXPECT_EQ(refs.absolute["logo.png"],
            (std::set<std::string>{"little_flash/logo.png", "luadb/logo.png", "sd/a/Logo.png"}));
  EXPECT_EQ(refs.directories, (std::set<std::string>{"/little_flash/x/", "/sd/", "/sd/dir/", "/sd/file.txt/"}));
  EXPECT_TRUE(refs.relative.empty());
}

}  // namespace
