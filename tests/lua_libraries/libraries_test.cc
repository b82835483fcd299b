// Library resolution: the require scan, queues, lenient and strict modes,
// snapshot versus reader, and the two file-map forms.
#include "lua_libraries/libraries.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"

namespace {

namespace fs = std::filesystem;
using lua_libraries::resolve_libraries;
using Files = std::map<std::string, std::string>;
using nlohmann::json;

// Returns the joined text of a common::Error thrown by f. The fallback "no error" matches none of
// the expected messages, so a call that should fail but doesn't shows up as a mismatch. Exceptions
// of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

// The leading part of the snapshot is the same for all tests here; only the modules vary, keyed by
// file name with the ".lua" suffix.
default_libraries::Snapshot snapshot_of(default_libraries::Modules modules) {
  return {{"v2026.1.1.1", std::string(64, 'a'), 1}, std::move(modules)};
}

// A reader that must never be asked.
const lua_libraries::LibraryReader kNoReader = [](const std::string& file) -> std::optional<std::string> {
  // ADD_FAILURE records the failure without ending the test, so the lambda still has to answer;
  // nullopt stands for a module that was not found.
  ADD_FAILURE() << "reader asked for " << file;
  return std::nullopt;
};

// The scan works on tokens, not raw text, which is why a call inside a string or comment yields
// nothing. The names found and the dynamic flag are independent: one source can give both.
TEST(ScanRequires, TableOfCallForms) {
  struct Case {
    std::string source;
    std::vector<std::string> modules;
    bool dynamic;
  };
  // With a parenthesis the whole first argument must be one string: ("a" .. suffix) is dynamic and
  // yields no name, while ('a', 'x') yields a. Source that stops right after "require(" or
  // "pcall(require," counts as dynamic, but the closed pcall(require) does not. A require reached
  // through "." or ":" is some other function.
  const std::vector<Case> cases = {
      {"require \"a\"", {"a"}, false},
      {"require [[a]]", {"a"}, false},
      {"require 'a' .. 'b'", {"a"}, false},  // without a parenthesis only the first string
      {"require('a')", {"a"}, false},
      {"require('a', 'x')", {"a"}, false},
      {"require(\"a\" .. suffix)", {}, true},
      {"require(name)", {}, true},
      {"require {x}", {}, true},
      {"require = nil", {}, false},
      {"local r = require", {}, false},
      {"require(", {}, true},
      {"pcall(require, \"a\")", {"a"}, false},
      {"pcall(require, name)", {}, true},
      {"pcall(require,", {}, true},
      {"pcall(require)", {}, false},
      {"x.require('a') y:require 'b'", {}, false},
      {"print(\"require('a')\")", {}, false},  // inside a string: no call
      {"-- require('a')\n--[==[ require('b') ]==]", {}, false},
      {"require('a') require(b) require('c')", {"a", "c"}, true},
  };
  // The names are compared as a vector, so the scan has to report them in source order: the last
  // row gives a, then c, with the dynamic call between them only setting the flag.
  for (const auto& c : cases) {
    auto found = lua_libraries::scan_requires(lua::tokenize(c.source));
    EXPECT_EQ(found.modules, c.modules) << c.source;
    EXPECT_EQ(found.dynamic, c.dynamic) << c.source;
  }
}

// A name starts with an ASCII letter or underscore and goes on with letters, digits or
// underscores. The long names mark the length limit: 64 characters pass, 65 do not.
TEST(ModuleName, Rule) {
  for (const char* ok : {"a", "_", "json", "A_1", "x234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_TRUE(lua_libraries::is_module_name(ok)) << ok;
  }
  for (const char* bad : {"", "1a", "a.b", "a-b", "a/b", "é", "x2345678901234567890123456789012345678901234567890123456789012345"}) {
    EXPECT_FALSE(lua_libraries::is_module_name(bad)) << bad;
  }
}

// The scan of main.lua finds json; the added json.lua is scanned in turn and brings in util. The
// map is changed in place under file names, while dependencies holds bare module names. Nothing
// requires other.lua, so it stays out.
TEST(ResolveLibraries, AddsRequiredModulesTransitivelyFromTheSnapshot) {
  Files files = {{"main.lua", "local json = require(\"json\")"}};
  auto snapshot = snapshot_of({{"json.lua", "return require('util')"}, {"util.lua", "return {}"}, {"other.lua", ""}});
  auto found = resolve_libraries(files, json::array(), nullptr, false, snapshot, kNoReader);
  EXPECT_EQ(found.dependencies, (std::vector<std::string>{"json", "util"}));
  EXPECT_TRUE(found.warnings.empty());
  EXPECT_EQ(files, (Files{{"main.lua", "local json = require(\"json\")"},
                          {"json.lua", "return require('util')"},
                          {"util.lua", "return {}"}}));
}

// A required file that the project already has satisfies the call: its text is kept and the name
// is not reported as a dependency.
TEST(ResolveLibraries, TheProjectsOwnModuleWins) {
  Files files = {{"main.lua", "require('json')"}, {"json.lua", "-- mine"}};
  auto found = resolve_libraries(files, json::array(), nullptr, false, snapshot_of({{"json.lua", "-- theirs"}}),
                                 kNoReader);
  EXPECT_TRUE(found.dependencies.empty());
  EXPECT_EQ(files.at("json.lua"), "-- mine");
}

// The fourth argument of resolve_libraries selects strict mode. Lenient mode drops a module it
// can't add without even a warning; strict mode throws for the same input.
TEST(ResolveLibraries, LenientSkipsWhatStrictRefuses) {
  struct Case {
    Files files;
    std::string message;  // strict
  };
  auto snapshot = snapshot_of({{"json.lua", "return {}"}});
  // The rows are a key that differs from json.lua only in letter case, a name with a dot that
  // breaks the module name rule, and a module the snapshot lacks.
  const std::vector<Case> cases = {
      {{{"main.lua", "require('json')"}, {"JSON.lua", "x"}}, "扩展库与工程同名文件冲突：json.lua"},
      {{{"main.lua", "require('pkg.sub')"}}, "扩展库名称无效：pkg.sub"},
      {{{"main.lua", "require('missing')"}}, "缺少固件或 Lua 依赖：missing"},
  };
  for (const auto& c : cases) {
    // Resolution edits the map it is given, so each mode works on its own copy and c.files stays
    // intact for the comparison.
    Files lenient = c.files;
    auto found = resolve_libraries(lenient, json::array(), nullptr, false, snapshot, kNoReader);
    EXPECT_TRUE(found.dependencies.empty()) << c.message;
    EXPECT_TRUE(found.warnings.empty()) << c.message;
    EXPECT_EQ(lenient, c.files) << c.message;
    Files strict = c.files;
    EXPECT_EQ(error_of([&] { resolve_libraries(strict, json::array(), nullptr, true, snapshot, kNoReader); }),
              c.message);
  }
}

// The two dynamic calls in main.lua give one warning, and they do not stop the literal 'lib'
// beside them from being added. A library that came from the snapshot is warned about like a
// project file.
TEST(ResolveLibraries, OneWarningPerFileWithDynamicCalls) {
  Files files = {{"main.lua", "require(a) require(b) require('lib')"}, {"other.lua", "require('x' .. y)"}};
  auto snapshot = snapshot_of({{"lib.lua", "require(dynamic)"}});
  auto found = resolve_libraries(files, json::array(), nullptr, false, snapshot, kNoReader);
  EXPECT_EQ(found.dependencies, std::vector<std::string>{"lib"});
  // The project's files are queued in key order; the added lib.lua joins
  // the queue after them.
  EXPECT_EQ(found.warnings, (std::vector<std::string>{"动态加载模块需在扩展库设置中显式包含：main.lua",
                                                      "动态加载模块需在扩展库设置中显式包含：other.lua",
                                                      "动态加载模块需在扩展库设置中显式包含：lib.lua"}));
}

// The snapshot offers both a and b, so an empty dependency list shows that the calls were not
// seen, rather than that the modules were missing.
TEST(ResolveLibraries, CommentsAndLongBrackets) {
  auto snapshot = snapshot_of({{"a.lua", ""}, {"b.lua", ""}});
  Files commented = {{"main.lua", "--[==[\nrequire('a')\n]==]\nlocal s = \"require('b')\""}};
  EXPECT_TRUE(resolve_libraries(commented, json::array(), nullptr, false, snapshot, kNoReader).dependencies.empty());
  Files concatenated = {{"main.lua", "require 'a' .. 'b'"}};
  EXPECT_EQ(resolve_libraries(concatenated, json::array(), nullptr, false, snapshot, kNoReader).dependencies,
            std::vector<std::string>{"a"});
  // The second source does contain a closing bracket, but with one equals sign it can't end a
  // string opened with two. Both sources throw although strict mode is off: leniency covers
  // modules that can't be added, not text that can't be tokenized.
  for (const char* source : {"--[[ never closed", "local s = [==[ never ]=]"}) {
    Files unclosed = {{"main.lua", source}};
    EXPECT_EQ(error_of([&] { resolve_libraries(unclosed, json::array(), nullptr, false, snapshot, kNoReader); }),
              "Lua 多行字符串或注释未结束。");
  }
  // An unterminated quote is only a symbol: the call after it still counts.
  Files quote = {{"main.lua", "print('oops) require \"a\""}};
  EXPECT_EQ(resolve_libraries(quote, json::array(), nullptr, false, snapshot, kNoReader).dependencies,
            std::vector<std::string>{"a"});
}

// The second argument lists modules that count as present already, the third the modules to
// include whether or not a file requires them.
TEST(ResolveLibraries, ExplicitListBuiltinsAndQueueOrder) {
  auto snapshot = snapshot_of({{"json.lua", ""}, {"mqtt.lua", "require 'json'"}, {"sys.lua", ""}});
  Files files = {{"main.lua", "require 'sys'"}};
  // sys is named as built in, so even strict mode neither looks it up nor adds it, and the entries
  // 5 and null in that list are ignored. json is known only once mqtt.lua has been scanned, yet it
  // comes first in the result: dependencies are not in the order of discovery.
  auto found = resolve_libraries(files, json::array({"sys", 5, nullptr}), json::array({"mqtt"}), true, snapshot,
                                 kNoReader);
  EXPECT_EQ(found.dependencies, (std::vector<std::string>{"json", "mqtt"}));
  EXPECT_EQ(files.count("sys.lua"), 0u);

  // An entry that is not a string is refused in strict mode as an invalid name, with nothing after
  // the colon; lenient mode skips it just like "bad name".
  Files any = {{"main.lua", ""}};
  EXPECT_EQ(error_of([&] { resolve_libraries(any, json::array(), json::array({5}), true, snapshot, kNoReader); }),
            "扩展库名称无效：");
  EXPECT_TRUE(resolve_libraries(any, json::array(), json::array({5, "bad name"}), false, snapshot, kNoReader)
                  .dependencies.empty());
  // The limit of 100 applies to the raw list before duplicates are merged: 101 copies of one name
  // are refused even in lenient mode, while 100 copies pass and give a single dependency.
  EXPECT_EQ(error_of([&] { resolve_libraries(any, json::array(), json(json::array_t(101, "json")), false, snapshot, kNoReader); }),
            "扩展库过多。");
  EXPECT_EQ(resolve_libraries(any, json::array(), json(json::array_t(100, "json")), false, snapshot, kNoReader)
                .dependencies,
            std::vector<std::string>{"json"});
  // Null means no explicit list, as the other tests pass it. Any other value that is not an array
  // is refused in both modes' shared checks, so turning strict off does not help here.
  for (const json& invalid : {json::object(), json("json"), json(1), json(true)}) {
    EXPECT_EQ(error_of([&] { resolve_libraries(any, json::array(), invalid, false, snapshot, kNoReader); }),
              "扩展库列表无效。")
        << invalid.dump();
  }
  // The explicit list drains before any file is scanned: its failure comes
  // before the bad file's.
  Files bad = {{"main.lua", "\xff"}};
  EXPECT_EQ(error_of([&] { resolve_libraries(bad, json::array(), json::array({"nowhere"}), true, snapshot, kNoReader); }),
            "缺少固件或 Lua 依赖：nowhere");
  EXPECT_EQ(error_of([&] { resolve_libraries(bad, json::array(), nullptr, false, snapshot, kNoReader); }),
            "invalid utf-8 sequence at byte 0");
}

// The suffix is matched with its case, so main.LUA is not scanned, while a key that is nothing but
// ".lua" is.
TEST(ResolveLibraries, OnlyLuaKeysAreScanned) {
  auto snapshot = snapshot_of({{"a.lua", ""}});
  Files files = {{"main.LUA", "require 'a'"}, {"notes.txt", "require 'a'"}, {".lua", "require 'a'"}};
  EXPECT_EQ(resolve_libraries(files, json::array(), nullptr, false, snapshot, kNoReader).dependencies,
            std::vector<std::string>{"a"});  // from ".lua" alone
}

// Gives each test its own directory under a random name, so that runs side by side don't see each
// other's libraries.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qs-reader-" + common::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The two files require each other; resolution ends because a module already in the map is not
// added again. The directory named folder.lua and the missing absent.lua both count as not found,
// which lenient mode skips.
TEST_F(ReaderTest, WithoutASnapshotTheLibraryDirectoryServesAndCyclesEnd) {
  common::atomic_write(dir_ / "cyc_a.lua", "require 'cyc_b'");
  common::atomic_write(dir_ / "cyc_b.lua", "require 'cyc_a'");
  fs::create_directories(dir_ / "folder.lua");
  Files files = {{"main.lua", "require 'cyc_a' require 'folder' require 'absent'"}};
  auto found = resolve_libraries(files, json::array(), nullptr, false, std::nullopt,
                                 lua_libraries::directory_reader(dir_));
  EXPECT_EQ(found.dependencies, (std::vector<std::string>{"cyc_a", "cyc_b"}));
  EXPECT_EQ(files.at("cyc_b.lua"), "require 'cyc_a'");

  // A library directory that does not exist behaves like an empty one: the module is not found,
  // and no error is raised.
  Files empty_dir = {{"main.lua", "require 'json'"}};
  auto none = resolve_libraries(empty_dir, json::array(), nullptr, false, std::nullopt,
                                lua_libraries::directory_reader(dir_ / "nothing"));
  EXPECT_TRUE(none.dependencies.empty());
  EXPECT_EQ(empty_dir.size(), 1u);
}

// The directory does hold json.lua, but once a snapshot is given it alone decides what exists.
TEST_F(ReaderTest, ASnapshotWithoutTheModuleDoesNotFallBackAndReaderErrorsEndResolution) {
  common::atomic_write(dir_ / "json.lua", "return {}");
  Files files = {{"main.lua", "require 'json'"}};
  auto found = resolve_libraries(files, json::array(), nullptr, false, snapshot_of({{"other.lua", ""}}),
                                 lua_libraries::directory_reader(dir_));
  EXPECT_TRUE(found.dependencies.empty());
  // A reader that returns nullopt reports a missing module, which lenient mode forgives. One that
  // throws reports a failed read, and that error reaches the caller unchanged.
  lua_libraries::LibraryReader failing = [](const std::string&) -> std::optional<std::string> {
    throw common::Error("Permission denied");
  };
  EXPECT_EQ(error_of([&] { resolve_libraries(files, json::array(), nullptr, false, std::nullopt, failing); }),
            "Permission denied");
}

// With string_view values the map can't own the text of added libraries, so the result has to hold
// it. Keep the result alive for as long as the map's added entries are read.
TEST(ResolveLibraries, BorrowedMapsViewTheResultsStorage) {
  const std::string main = "require 'json'";
  std::map<std::string, std::string_view> files = {{"main.lua", main}};
  auto snapshot = snapshot_of({{"json.lua", "require 'util'"}, {"util.lua", "return 1"}});
  auto found = resolve_libraries(files, json::array(), nullptr, false, snapshot, kNoReader);
  snapshot.modules.clear();  // the added entries must not depend on the snapshot
  EXPECT_EQ(found.dependencies, (std::vector<std::string>{"json", "util"}));
  EXPECT_EQ(files.at("json.lua"), "require 'util'");
  EXPECT_EQ(files.at("util.lua"), "return 1");
  // Comparing the pointers, not the text, shows that the caller's own entry still views the
  // caller's string and was not replaced by a copy.
  EXPECT_EQ(files.at("main.lua").data(), main.data());
}

}  // namespace
