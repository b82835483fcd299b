/*
 * Tests the path from an uploaded ZIP or Lua file to a project record, plus the base64 decoder,
 * the id derivation and the ZIP reader beneath it. Archives are assembled in memory by the raw ZIP
 * helpers, which can write false sizes, flags and end records, then go to `unpack` or through
 * `prepare_bytes` and on to `store`. Refusals are checked by the text that `error_of` returns, so
 * the Chinese messages are part of what is pinned. The tests share no state; the helpers between
 * them only build input or list map keys.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"
#include "helpers.h"
#include "project/import.h"
#include "project/store.h"
#include "project/zip_reader.h"
#include "raw_zip.h"

namespace {

using nlohmann::json;
using project_test::error_of;
using test_zip::build;
using test_zip::directory;
using test_zip::file;

// Bad paths, links and encrypted entries share this one wording, so a failing case is told apart
// by its `what`, not by the message.
constexpr char kUnsupported[] = "工程 ZIP 包含不支持的文件路径、链接或加密文件。";

// The result follows the map's iteration order and callers compare whole vectors, so expected
// lists must be written in that order: `img/a.png` comes before `main.lua` even where the archive
// adds `main.lua` first.
std::vector<std::string> keys(const project::FileMap& map) {
  std::vector<std::string> out;
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// Changes a copy, so an entry can be altered inside an initializer list. `change` is a plain
// function pointer, which means the lambdas passed here cannot capture anything.
test_zip::Entry with(test_zip::Entry e, void (*change)(test_zip::Entry&)) {
  change(e);
  return e;
}

// Each group of three bytes is packed into 24 bits and read back as four 6-bit indexes. For "A",
// `v` is 0x410000, its top two indexes are both 16, and the result is "QQ==".
std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The bound adds to `i` instead of subtracting from the size, because `size() - 3` would wrap
  // around for input shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be negative as a `char`, and its sign bits would
    // overwrite the neighbouring bytes in `v`.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes can remain here, never three, since the loop runs as long as a full group
  // fits.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Two left-over bytes give three symbols and one '=', a single byte gives two symbols and two:
    // "AB" becomes "QUI=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One archive that must be refused. `entries` and `ending` are what `build` turns into bytes, and
// `what` labels the failure output.
struct Hostile {
  const char* what;
  std::vector<test_zip::Entry> entries;
  std::string message;  // the error's joined text starts with it
  // The first value is the entry count the end record claims, left empty for the true one; the
  // second asks for a ZIP64 end record. Most cases keep the default.
  test_zip::Ending ending = {};
};

// main.lua and 2,048 directories: one entry over the limit.
std::vector<test_zip::Entry> one_too_many() {
  std::vector<test_zip::Entry> entries{file("main.lua", "x")};
  // Directories count towards the limit just as files do: 1 + 2,048 = 2,049 entries, with a single
  // byte of content among them.
  for (int i = 0; i < 2048; ++i) entries.push_back(directory("d" + std::to_string(i) + "/"));
  return entries;
}

// Unless a case is about the location of main.lua itself, its archive has one where the layout
// expects it, so the refusal comes from the flaw under test and not from a lacking entry point.
std::vector<Hostile> hostile_archives() {
  std::vector<Hostile> cases;
  cases.push_back({"parent path", {file("main.lua", "x"), file("../evil.lua", "x")}, kUnsupported});
  cases.push_back({"absolute path", {file("main.lua", "x"), file("/etc/evil.lua", "x")}, kUnsupported});
  // This name has no forward slash at all, so it is refused only if backslashes are treated as
  // separators before the path is checked.
  cases.push_back({"backslash escape", {file("main.lua", "x"), file("a\\..\\..\\evil.lua", "x")}, kUnsupported});
  // A directory entry carries no content, yet its name has to pass the same checks as a file's.
  cases.push_back({"dot directory", {directory("./"), file("main.lua", "x")}, kUnsupported});
  cases.push_back({"root directory", {directory("/"), file("main.lua", "x")}, kUnsupported});
  // Windows reserves device names such as CON even when an extension follows, so the check has to
  // look at the part before the dot.
  cases.push_back({"reserved name", {file("main.lua", "x"), file("con.txt", "x")}, kUnsupported});
  cases.push_back({"control byte, legacy name", {file("main.lua", "x"), file("x\x01.lua", "x")}, kUnsupported});
  cases.push_back({"delete byte, legacy name", {file("main.lua", "x"), file("x\x7f.lua", "x")}, kUnsupported});
  // Flag 0x800 marks the name as UTF-8. Names with and without it are decoded differently, so
  // control characters are tried on both routes.
  cases.push_back({"tab, UTF-8 name",
                   {file("main.lua", "x"), with(file("x\t.lua", "x"), [](test_zip::Entry& e) { e.flags = 0x800; })},
                   kUnsupported});
  // A NUL ends the name for whoever reads it as a C string.
  cases.push_back({"NUL, legacy name", {file("main.lua", "x"), file(std::string("x\0.lua", 6), "x")}, kUnsupported});
  // The length 6 is given because a string built from the bare literal would end at the NUL and
  // hold only "x".
  cases.push_back({"NUL, UTF-8 name",
                   {file("main.lua", "x"),
                    with(file(std::string("x\0.lua", 6), "x"), [](test_zip::Entry& e) { e.flags = 0x800; })},
                   kUnsupported});
  // Two fields make a link: the high byte of `made_by` is 3 for a Unix creator, and the upper half
  // of `external` holds the Unix mode.
  cases.push_back({"symlink",
                   {file("main.lua", "x"), with(file("link.lua", "/etc/passwd"),
                                                [](test_zip::Entry& e) {
                                                  e.made_by = 0x0314;
                                                  // 0xA1FF is the link type 0xA000 plus permissions
                                                  // 0777. The `u` suffix keeps the shift unsigned, as
                                                  // the result does not fit a signed 32-bit integer.
                                                  e.external = 0xA1FFu << 16;
                                                })},
                   kUnsupported});
  // Only the flag bit is changed here and the content is left as it was, so the refusal rests on
  // what the entry declares.
  cases.push_back({"encrypted",
                   {file("main.lua", "x"), with(file("secret.lua", "x"), [](test_zip::Entry& e) { e.flags = 1; })},
                   kUnsupported});
  // Paths that differ only in case count as the same, because a file system that ignores case
  // would let one overwrite the other.
  cases.push_back({"duplicate in case", {file("main.lua", "x"), file("A.lua", "1"), file("a.lua", "2")},
                   "工程 ZIP 包含重复路径。"});
  cases.push_back({"exact duplicate", {file("main.lua", "x"), file("a.lua", "1"), file("a.lua", "2")},
                   "工程 ZIP 包含重复路径。"});
  // The second name turns into `a/b.lua` once its backslash is converted, so duplicates have to be
  // looked for among the converted paths.
  cases.push_back({"duplicate through a backslash", {file("main.lua", "x"), file("a/b.lua", "1"), file("a\\b.lua", "2")},
                   "工程 ZIP 包含重复路径。"});
  // Folding only A to Z would let this pair through.
  cases.push_back({"duplicate in Unicode case", {file("main.lua", "x"), file("Ä.lua", "1"), file("ä.lua", "2")},
                   "工程 ZIP 包含重复路径。"});
  // `a` would have to be a file and a directory at once when the project is laid out on disk.
  cases.push_back({"file and folder", {file("main.lua", "x"), file("a", "1"), file("a/b.lua", "2")},
                   "工程 ZIP 中的文件与目录同名。"});
  // The content is 11 bytes but 5 are declared. The next case declares 50, so a mismatch is caught
  // in either direction.
  cases.push_back({"lying size, short",
                   {file("main.lua", "x"),
                    with(file("a.txt", "hello world"), [](test_zip::Entry& e) { e.declared_size = 5; })},
                   "工程 ZIP 内容损坏。"});
  cases.push_back({"lying size, long",
                   {file("main.lua", "x"),
                    with(file("a.txt", "hello world"), [](test_zip::Entry& e) { e.declared_size = 50; })},
                   "工程 ZIP 内容损坏。"});
  // Without deflate there is no compressed stream whose end could reveal the true length, so 11
  // stored bytes against 3 declared is a case of its own.
  cases.push_back({"lying size, stored",
                   {file("main.lua", "x"), with(file("a.txt", "hello world"),
                                                [](test_zip::Entry& e) {
                                                  e.deflate = false;
                                                  e.declared_size = 3;
                                                })},
                   "工程 ZIP 内容损坏。"});
  cases.push_back({"bad crc",
                   {file("main.lua", "x"), with(file("a.txt", "hello"), [](test_zip::Entry& e) { e.crc = 1234; })},
                   "CRC"});
  // The directory has no content, so only summing the declared sizes can lead to this refusal.
  // With main.lua's one byte the total is 67,108,865, one more than 64 × 1,048,576.
  cases.push_back({"too large in total",
                   {file("main.lua", "x"), with(directory("big/"),
                                                [](test_zip::Entry& e) { e.declared_size = 67'108'864; })},
                   "工程包解压后超过 64 MB。"});
  // `~0ull` is 2^64 - 1. After a.bin's one byte a plain 64-bit sum wraps to 0, and main.lua then
  // brings it to 1, which would look like a tiny archive. The order of the three entries matters
  // for that.
  cases.push_back({"size total overflows",
                   {file("a.bin", "x"),
                    with(file("b.bin", "x"), [](test_zip::Entry& e) { e.zip64_size = ~0ull; }),
                    file("main.lua", "x")},
                   "工程包过大。"});
  // The records are counted whatever the end record claims.
  cases.push_back({"2,049 entries, end record claims 1", one_too_many(), "工程 ZIP 文件过多。", {1}});
  cases.push_back({"2,049 entries, end record claims 2,000", one_too_many(), "工程 ZIP 文件过多。", {2000}});
  cases.push_back({"2,049 entries, ZIP64 end record claims 1", one_too_many(), "工程 ZIP 文件过多。", {1, true}});
  cases.push_back({"2,049 entries, honest ZIP64 end record", one_too_many(), "工程 ZIP 文件过多。", {{}, true}});
  cases.push_back({"design project", {file("main.lua", "x"), file("design.json", "{}")},
                   "请从 Studio 的「导入项目」打开含 design.json 的工程包。"});
  // 524,289 is 512 × 1,024 + 1. The content is nothing but spaces, so if it were parsed before its
  // size was checked, a JSON error would appear instead.
  cases.push_back({"oversized manifest", {file("quelor.json", std::string(524'289, ' ')), file("user/main.lua", "x")},
                   "工程文件过大。"});
  // This is valid JSON of the wrong type, in contrast to the next case, where parsing itself
  // fails.
  cases.push_back({"manifest not an object", {file("quelor.json", "[]"), file("user/main.lua", "x")},
                   "项目清单格式无效。"});
  // The text is the JSON library's own. Only its start is compared, which leaves the position and
  // detail that follow free to vary.
  cases.push_back({"manifest not JSON", {file("project.json", "{"), file("main.lua", "x")},
                   "[json.exception.parse_error"});
  // Once this manifest is present, main.lua is looked for under `user/`, and one in the root does
  // not stand in for it.
  cases.push_back({"Tessaryn without main", {file("quelor.json", "{}"), file("main.lua", "x")}, "工程包缺少 main.lua。"});
  // An empty `files` array is enough to select the manifest layout, after which the main.lua in
  // the root no longer counts.
  cases.push_back({"Flasher without main", {file("project.json", R"({"files":[]})"), file("main.lua", "x")},
                   "工程包缺少 main.lua。"});
  // The entry point must match in case, although duplicates are compared without regard to it.
  cases.push_back({"no main", {file("Main.lua", "x")}, "请在 ZIP 根目录或唯一的一级目录中提供 main.lua。"});
  // Either folder could be the project, and none is preferred.
  cases.push_back({"two folders", {file("a/main.lua", "x"), file("b/main.lua", "x")},
                   "请在 ZIP 根目录或唯一的一级目录中提供 main.lua。"});
  // `user/` is stripped while `lib/` is kept, so `user/lib/a.lua` and `lib/a.lua` both end up as
  // `lib/a.lua`.
  cases.push_back({"user and library collide",
                   {file("quelor.json", "{}"), file("user/main.lua", "x"), file("user/lib/a.lua", "1"),
                    file("lib/a.lua", "2")},
                   "工程包中的用户文件和扩展库路径冲突。"});
  // Both resource folders lead into one set of device paths, compared without case. The message
  // names the later entry with its folder prefix removed.
  cases.push_back({"resource twice",
                   {file("main.lua", "x"), file("resources/sd/A.png", "1"), file("preview-resources/sd/a.png", "2")},
                   "模拟器资源路径重复：sd/a.png"});
  cases.push_back({"resource file and folder",
                   {file("main.lua", "x"), file("resources/sd/a", "1"), file("preview-resources/sd/a/b.png", "2")},
                   "模拟器资源文件与目录同名：sd/a/b.png"});
  return cases;
}

// `prepare_bytes` runs before `store` inside the same lambda, so a refusal in the first means the
// second is not reached. All cases share one root, and the emptiness check after the loop covers
// them together.
TEST(Unpack, RefusesHostileArchivesAndStoresNothing) {
  project_test::TempRoot root;
  for (const Hostile& c : hostile_archives()) {
    std::string message = error_of([&] {
      project::Prepared prepared = project::prepare_bytes(build(c.entries, c.ending), "x.zip", "", std::nullopt);
      project::store(root.path(), prepared.record, prepared.archive);
    });
    // Cutting the message to the expected length makes this a prefix test. `substr` clamps, so a
    // message that is too short compares as different instead of throwing.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << message;
    // An empty expected text would match any message in the check above; this one still demands
    // that something was refused.
    EXPECT_FALSE(message.empty()) << c.what;
    // The unpack that keeps every file refuses with the same words.
    EXPECT_EQ(error_of([&] { project::unpack(build(c.entries, c.ending)); }), message) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(Unpack, RefusesWhatIsNoArchive) {
  // `rfind` with position 0 can match only at the very start, so a result of 0 means "begins
  // with". The reader's own detail after the colon is left open.
  EXPECT_EQ(error_of([] { project::unpack("not a zip"); }).rfind("请选择有效的 Quelor 源码 ZIP。: ", 0), 0u);
  // For empty input the expected text stops before the colon, so whether a detail follows is not
  // pinned.
  EXPECT_EQ(error_of([] { project::unpack(""); }).rfind("请选择有效的 Quelor 源码 ZIP。", 0), 0u);
}

// Counting starts at 1 because main.lua is the first entry: 1 + 2,047 = 2,048, which is still
// accepted with either kind of end record. One directory more is refused.
TEST(Unpack, CountsEntriesUpToTheLimit) {
  std::vector<test_zip::Entry> entries{file("main.lua", "x")};
  for (int i = 1; i < 2048; ++i) entries.push_back(directory(std::string("d").append(std::to_string(i)).append("/")));
  EXPECT_NO_THROW(project::unpack(build(entries)));
  EXPECT_NO_THROW(project::unpack(build(entries, {{}, true})));
  entries.push_back(directory("one-more/"));
  EXPECT_EQ(error_of([&] { project::unpack(build(entries)); }), "工程 ZIP 文件过多。");
}

// Counterpart to the NUL cases above: the character in the same position is harmless here, and the
// name must arrive unchanged.
TEST(Unpack, ASpaceInANameIsNoNul) {
  auto source = project::unpack(build({file("main.lua", "x"), file("x .lua", "x")}));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"main.lua", "x .lua"}));
}

// Link bits and a Unix creator have to come together before an entry counts as a link. The same
// entry is built twice, each time with only one of the two.
TEST(Unpack, LinkBitsCountOnlyForUnixCreators) {
  auto entry = file("main.lua", "x");
  entry.made_by = 0x0014;  // MS-DOS
  entry.external = 0xA1FFu << 16;
  EXPECT_NO_THROW(project::unpack(build({entry})));
  entry.made_by = 0x0314;
  entry.external = 0x81A4u << 16;  // a regular file
  EXPECT_NO_THROW(project::unpack(build({entry})));
}

// With main.lua in the root, only the device folders below `resources/` and `preview-resources/`
// become resources, with the outer folder stripped. `resources/readme.txt` names no device and
// stays a project file. Directory entries and macOS leftovers produce no key.
TEST(Unpack, PlainLayout) {
  auto source = project::unpack(build({
      file("main.lua", "print(1)"),
      file("img/a.png", "png"),
      directory("img/"),
      file("resources/sd/x.bin", "sd"),
      file("resources/readme.txt", "doc"),
      file("preview-resources/little_flash/y.dat", "lf"),
      file("__MACOSX/._main.lua", "junk"),
      file("img/.DS_Store", "junk"),
  }));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"img/a.png", "main.lua", "resources/readme.txt"}));
  EXPECT_EQ(source.files["main.lua"], "print(1)");
  EXPECT_EQ(keys(source.resources), std::vector<std::string>{"sd/x.bin"});
  EXPECT_EQ(keys(source.previews), std::vector<std::string>{"little_flash/y.dat"});
  // An empty object, not null: the JSON library treats the two as unequal.
  EXPECT_EQ(source.record, json::object());
  EXPECT_FALSE(source.firmware);
}

// The literal in the name is split because a hex escape takes in as many hex digits as follow, and
// the "be" of "ber" would be read as part of it.
TEST(Unpack, ConvertsLegacyNamesToUtf8) {
  // Without the UTF-8 flag a name is CP437: 0x81 is "ü".
  auto source = project::unpack(build({file("main.lua", "x"), file("\x81" "ber.lua", "u")}));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"main.lua", "über.lua"}));
}

// The folder holding main.lua becomes the project root, and whatever lies beside it is dropped.
// Unlike in the plain layout, `resources/sd/` inside the folder stays among the files under its
// full path.
TEST(Unpack, SingleFolderLayout) {
  auto source = project::unpack(build({
      file("proj/main.lua", "x"),
      file("proj/img/a.png", "png"),
      file("proj/resources/sd/a.png", "res"),
      file("README.md", "ignored"),
  }));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"img/a.png", "main.lua", "resources/sd/a.png"}));
  EXPECT_TRUE(source.resources.empty());

  // Backslash names are folders too.
  source = project::unpack(build({file("src\\main.lua", "x"), file("src\\lib\\u.lua", "u")}));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"lib/u.lua", "main.lua"}));
}

// Files under `user/` lose that prefix and `lib/` keeps its own; other folders are ignored. The
// configured core is a Windows path, of which only the last part, `app.soc`, is looked up in
// `firmware/`. The name comes from the key `projec_name`, spelled exactly so.
TEST(Unpack, TessarynLayout) {
  auto source = project::unpack(build({
      file("quelor.json", R"({"projec_name":"Demo","core":"C:\\fw\\app.soc"})"),
      file("user/main.lua", "x"),
      file("user/util.lua", "u"),
      file("lib/json.lua", "j"),
      file("firmware/app.soc", "SOC"),
      file("firmware/other.soc", "OTHER"),
      file("docs/readme.md", "ignored"),
  }));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"lib/json.lua", "main.lua", "util.lua"}));
  EXPECT_EQ(source.record, json({{"format", "Tessaryn"}, {"name", "Demo"}, {"firmware", "app.soc"}}));
  EXPECT_EQ(source.firmware, "SOC");
}

// A configured name that finds no exact match does not fall back to the only candidate, even if
// just the case differs.
TEST(Unpack, FirmwarePickIsExactUnlessUnconfigured) {
  // The configured name must match exactly.
  auto source = project::unpack(build({file("quelor.json", R"({"core":"app.soc"})"), file("user/main.lua", "x"),
                                       file("firmware/APP.SOC", "SOC")}));
  EXPECT_FALSE(source.firmware);
  // The name is present as null when the manifest gives none, while the firmware key is left out
  // altogether.
  EXPECT_EQ(source.record, json({{"format", "Tessaryn"}, {"name", nullptr}}));
  // Without a configured name the single candidate is taken.
  source = project::unpack(
      build({file("quelor.json", "{}"), file("user/main.lua", "x"), file("firmware/APP.SOC", "SOC")}));
  EXPECT_EQ(source.firmware, "SOC");
  // The record takes the name as the archive spells it, and the upper-case extension still
  // qualifies as firmware.
  EXPECT_EQ(source.record["firmware"], "APP.SOC");
  // Two candidates and no name: none.
  source = project::unpack(build({file("quelor.json", "{}"), file("user/main.lua", "x"), file("firmware/a.soc", "A"),
                                  file("firmware/b.soc", "B"), file("firmware/sub/c.soc", "C")}));
  EXPECT_FALSE(source.firmware);
}

// Here the files lie under `files/` and the firmware under `core/`. `x/core.soc` is cut to its
// last part before the lookup, and the `model` object is copied into the record whole.
TEST(Unpack, FlasherLayout) {
  auto source = project::unpack(build({
      file("project.json", R"({"name":"Flash me","model":{"chip":"q1"},"core":{"file":"x/core.soc"}})"),
      file("files/main.lua", "x"),
      file("core/core.soc", "SOC"),
  }));
  EXPECT_EQ(keys(source.files), std::vector<std::string>{"main.lua"});
  EXPECT_EQ(source.record, json({{"format", "Quelor Flasher"},
                                 {"name", "Flash me"},
                                 {"model", {{"chip", "q1"}}},
                                 {"firmware", "core.soc"}}));
  EXPECT_EQ(source.firmware, "SOC");
}

// The name inside this project.json is not taken over: the record stays empty and the file itself
// remains part of the project.
TEST(Unpack, ProjectJsonWithoutFilesKeyIsAPlainProject) {
  auto source = project::unpack(build({file("project.json", R"({"name":"n"})"), file("main.lua", "x")}));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"main.lua", "project.json"}));
  EXPECT_EQ(source.record, json::object());
}

// A file that the script mentions under one device path moves to the resources, as `img/logo.png`
// does. One mentioned under two paths, like `bg.png`, stays among the files and both paths are
// listed as its targets.
TEST(Unpack, RunsResourceTargetInference) {
  auto source = project::unpack(build({
      file("main.lua", R"(local logo = "/sd/img/logo.png"; local bg = "/sd/bg.png"; local b2 = "/little_flash/bg.png")"),
      file("img/logo.png", "LOGO"),
      file("bg.png", "BG"),
  }));
  EXPECT_EQ(keys(source.files), (std::vector<std::string>{"bg.png", "main.lua"}));
  EXPECT_EQ(source.resources["sd/img/logo.png"], "LOGO");
  // The targets are in sorted order, not in the order of the script, which names the `/sd` path
  // first.
  EXPECT_EQ(source.targets["bg.png"], (std::vector<std::string>{"/little_flash/bg.png", "/sd/bg.png"}));
}

// Compares the normal unpack with the variant that discards content. Large entries are mixed with
// very short ones, so bytes left in a shared buffer from an earlier entry would show up in a later
// one. The reference to `/sd/late.bin` sits behind 300,000 characters, so the search for device
// paths has to cover the whole script.
TEST(Unpack, AnImportKeepsNoContentButTheSameKeysAndTargets) {
  std::string large(300'000, 'L');
  std::vector<test_zip::Entry> entries{
      file("quelor.json", R"({"core": "a.soc"})"),
      file("user/main.lua", R"(local logo = "/sd/img/logo.png"; local bg = "/sd/bg.png"; local b2 = "/little_flash/bg.png")"),
      file("user/big.lua", std::string("-- ").append(large).append("\nlocal s = '/sd/late.bin'\n")),
      file("user/img/logo.png", large),
      file("user/bg.png", "BG"),
      file("user/late.bin", "B"),
      file("firmware/a.soc", "SOC"),
      file("resources/sd/data.bin", large + "x"),
      file("preview-resources/sd/p.png", "P"),
  };
  auto kept = project::unpack(build(entries));
  // With `false` the keys, targets and record must come out the same, although the content behind
  // them is not kept.
  auto checked = project::detail::unpack(build(entries), false);
  EXPECT_EQ(keys(kept.files), keys(checked.files));
  EXPECT_EQ(keys(kept.resources), keys(checked.resources));
  EXPECT_EQ(keys(kept.previews), keys(checked.previews));
  EXPECT_EQ(kept.targets, checked.targets);
  EXPECT_EQ(kept.record, checked.record);
  // Content read through one reused buffer never leaks into what is kept.
  EXPECT_EQ(kept.resources["sd/img/logo.png"], large);
  EXPECT_EQ(kept.resources["sd/late.bin"], "B");
  EXPECT_EQ(kept.resources["sd/data.bin"], large + "x");
  EXPECT_EQ(kept.files["bg.png"], "BG");
  EXPECT_EQ(kept.firmware, std::optional<std::string>("SOC"));
  EXPECT_EQ(kept.targets["bg.png"], (std::vector<std::string>{"/little_flash/bg.png", "/sd/bg.png"}));
  for (const auto* map : {&checked.files, &checked.resources, &checked.previews}) {
    for (const auto& [path, content] : *map) EXPECT_TRUE(content.empty()) << path;
  }
}

TEST(ZipReader, ReadIntoReusesTheBufferAndShowsOnlyTheEntry) {
  std::string archive = build({file("long.txt", std::string(70'000, 'x')), file("short.txt", "abc")});
  project::ZipReader zip(archive, {2048, "too many", "bad name"});
  std::string buffer;
  EXPECT_EQ(zip.read_into(0, 1 << 20, buffer), std::string(70'000, 'x'));
  // Taken after the first read, since that is the one that has to make the buffer grow to 70,000
  // bytes.
  const char* room = buffer.data();
  EXPECT_EQ(zip.read_into(1, 1 << 20, buffer), "abc");
  EXPECT_EQ(buffer.data(), room);  // not allocated again
  EXPECT_EQ(zip.read(0, 1 << 20), std::string(70'000, 'x'));
  // The limit is one byte below the entry's 70,000, so this is the closest value that must be
  // refused.
  EXPECT_EQ(error_of([&] { zip.read_into(0, 69'999, buffer); }), "工程文件过大。");
}

// An end record of the classic form.
std::string end_record(std::uint32_t count, std::uint32_t size, std::uint32_t offset, std::string_view comment = "") {
  // The fields add up to 4 + 4 + 2 + 2 + 4 + 4 + 2 = 22 bytes before the comment, the length that
  // `end_records` cuts off.
  std::string out;
  test_zip::put32(out, 0x06054b50);
  // Covers two 16-bit disk numbers, both zero, in one write.
  test_zip::put32(out, 0);
  test_zip::put16(out, count);
  test_zip::put16(out, count);
  test_zip::put32(out, size);
  test_zip::put32(out, offset);
  test_zip::put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

// `archive` (as `build` makes it, without a comment) with its end record
// replaced: `count` records of the same directory, each declaring
// `declared` entries; the last one's comment is `comment`.
std::string end_records(std::string archive, int count, std::uint32_t declared, std::string_view comment = "") {
  // The end record can be found by length alone because there is no comment behind it; with one,
  // every offset below would be wrong.
  std::size_t end = archive.size() - 22;
  // Reads four bytes, lowest first. Within the end record the directory's size is at 4 + 4 + 2 + 2
  // = 12 and its offset at 16.
  auto field = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(archive[end + at]) |
                                      static_cast<unsigned char>(archive[end + at + 1]) << 8 |
                                      static_cast<unsigned char>(archive[end + at + 2]) << 16 |
                                      static_cast<unsigned char>(archive[end + at + 3]) << 24);
  };
  std::uint32_t size = field(12);
  std::uint32_t offset = field(16);
  // Cuts the old end record away, so both fields must have been read by now.
  archive.resize(end);
  for (int i = 0; i < count; ++i) {
    // Only the last record gets the comment, which therefore runs to the end of the archive; the
    // records before it follow one another without a gap.
    archive += end_record(declared, size, offset, i + 1 == count ? comment : std::string_view());
  }
  return archive;
}

// The reader reads the directory of every end record it finds, so their
// number and the sum of their accounts are bounded before it starts.
TEST(Unpack, BoundsTheEndRecordsAndTheSumOfTheirAccounts) {
  // Exactly 2,048 entries, the most that is accepted, so refusals of archives built on `whole` are
  // owed to their end records.
  std::vector<test_zip::Entry> full{file("main.lua", "x")};
  for (int i = 1; i < 2048; ++i) full.push_back(directory("d" + std::to_string(i) + "/"));
  std::string whole = build(full);
  std::string small = build({file("main.lua", "x")});
  constexpr char kNotAZip[] = "请选择有效的 Quelor 源码 ZIP。: ";
  struct Case {
    const char* what;
    std::string archive;
    std::string message;  // empty: accepted
  };
  std::vector<Case> cases;
  // If every record were followed, 2,900 × 2,048 = 5,939,200 directory records would be read. Each
  // declares just one entry, so the declared sum alone stays far below that.
  cases.push_back({"2,900 end records over one 2,048-record directory", end_records(whole, 2900, 1),
                   kNotAZip + std::string("2900 end records locate a central directory")});
  cases.push_back({"five end records", end_records(small, 5, 1),
                   kNotAZip + std::string("5 end records locate a central directory")});
  // Each account alone is within the limit; together they are not.
  std::string pair = build({file("main.lua", "x"), file("a.lua", "y")});
  // The last central record lies directly before the 22-byte end record and is 46 fixed bytes plus
  // the 5 of "a.lua" long. The second account therefore points at a genuine directory record.
  auto second = static_cast<std::uint32_t>(pair.size() - 22 - 51);  // a.lua's central record
  // 1,500 + 1,500 = 3,000, above the limit of 2,048. Two end records are still few enough to get
  // as far as this sum.
  cases.push_back({"two accounts of 1,500 entries", end_records(pair, 1, 1500, end_record(1500, 51, second)),
                   "工程 ZIP 文件过多。"});
  // Only the records that locate a directory count its entries; the
  // reader allocates for the others' entries before it gives up on them.
  std::vector<test_zip::Entry> many(full.begin(), full.begin() + 1500);
  // Offset 0 holds a local file header, not a directory, so the record in the comment locates
  // nothing and its 1,500 entries are not added.
  cases.push_back({"1,500 entries and an end record of 1,500 that locates nothing",
                   end_records(build(many), 1, 1500, end_record(1500, 46, 0)), ""});
  std::string claims;
  // 2,900 × 22 = 63,800 bytes, which still fits the 16-bit length of a comment. The entries
  // claimed are 2,900 × 65,535 = 190,051,500, the figure in the expected message.
  for (int i = 0; i < 2900; ++i) claims += end_record(65'535, 46, 0);
  cases.push_back({"2,900 end records of 65,535 entries that locate nothing", end_records(whole, 1, 2048, claims),
                   kNotAZip + std::string("end records that locate no central directory declare 190051500 entries "
                                          "(at most 131070)")});
  // A ZIP64 record in the comment, found through its locator, declaring
  // 200,000 entries at the first local header.
  std::string zip64;
  test_zip::put32(zip64, 0x06064b50);
  // The size counts what follows this field: 4 bytes of versions and five 8-byte fields make 44.
  test_zip::put64(zip64, 44);
  // Two 16-bit version numbers in one write, 45 in each half.
  test_zip::put32(zip64, 45 | 45 << 16);
  test_zip::put64(zip64, 0);
  test_zip::put64(zip64, 200'000);
  test_zip::put64(zip64, 200'000);
  test_zip::put64(zip64, 46);
  test_zip::put64(zip64, 0);
  test_zip::put32(zip64, 0x07064b50);
  test_zip::put32(zip64, 0);
  // Points at the ZIP64 record itself. `end_records` swaps one 22-byte end record for another, so
  // the comment, and with it this record, begins at `whole.size()`.
  test_zip::put64(zip64, whole.size());
  test_zip::put32(zip64, 1);
  // Fields filled with ones tell a reader to take the real values from the ZIP64 record, which it
  // finds through the locator just before.
  zip64 += end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  cases.push_back({"a ZIP64 record of 200,000 entries that locates nothing", end_records(whole, 1, 2048, zip64),
                   kNotAZip + std::string("end records that locate no central directory declare 200000 entries "
                                          "(at most 131070)")});
  cases.push_back({"one end record", small, ""});
  cases.push_back({"an end record inside the comment", end_records(small, 1, 1, end_record(1, 0, 0)), ""});
  // Adding the copy's 2,048 entries to the real ones would give 4,096 and a refusal, so acceptance
  // shows that the copy is not counted on top.
  cases.push_back({"2,048 entries and a copy of their end record in the comment",
                   end_records(whole, 1, 2048, whole.substr(whole.size() - 22)), ""});
  for (const Case& c : cases) {
    // A steady clock is not moved by changes to the system time, which could otherwise distort the
    // limit below.
    auto begun = std::chrono::steady_clock::now();
    if (c.message.empty()) {
      EXPECT_NO_THROW(project::unpack(c.archive)) << c.what;
    } else {
      // Compares the whole message, not just its start, so the counts quoted in it are pinned as
      // well.
      EXPECT_EQ(error_of([&] { project::unpack(c.archive); }), c.message) << c.what;
    }
    // Generous: refused after the walk, not after the reader's many reads.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << c.what;
  }
}

// Without deflate the bytes of an inner archive appear unchanged in the outer one, and only then
// can its end records be found there.
test_zip::Entry stored(std::string name, std::string data) {
  test_zip::Entry e = file(std::move(name), std::move(data));
  e.deflate = false;
  return e;
}

// Archives that a project carries, stored as `zip` and Python's zipfile
// store them, bring their own end records into the project's tail: they
// locate no directory of the project, so their entries do not count,
// and the archives arrive byte for byte.
TEST(Unpack, TakesArchivesStoredInside) {
  std::vector<test_zip::Entry> thousands;
  for (int i = 0; i < 2000; ++i) thousands.push_back(directory("d" + std::to_string(i) + "/"));
  std::string empty = build({});
  std::string small = build({file("a.txt", "alpha"), file("b.txt", std::string(300, 'b'))});
  struct Case {
    const char* what;
    std::vector<test_zip::Entry> entries;
  };
  std::vector<Case> cases;
  // Five is the number of end records that the previous test sees refused. Here the inner ones
  // locate nothing in the outer archive and must not count.
  cases.push_back({"five small archives", {file("main.lua", "x")}});
  for (int i = 0; i < 5; ++i) {
    cases.back().entries.push_back(stored("resources/sd/s" + std::to_string(i) + ".zip", small));
  }
  // main.lua, 60 more files and the inner archive make 62 entries. Adding the inner 2,000 would
  // give 2,062 and exceed the limit of 2,048.
  cases.push_back({"61 files and an archive of 2,000 entries", {file("main.lua", "x")}});
  for (int i = 1; i < 61; ++i) cases.back().entries.push_back(file("f" + std::to_string(i) + ".lua", "y"));
  cases.back().entries.push_back(stored("resources/sd/big.zip", build(thousands)));
  cases.push_back({"six empty archives", {file("main.lua", "x")}});
  for (int i = 0; i < 6; ++i) {
    cases.back().entries.push_back(stored("resources/sd/e" + std::to_string(i) + ".zip", empty));
  }
  // The inner archives of `nest.zip` are stored too, so end records from both levels of nesting
  // lie open in the outer bytes.
  cases.push_back({"a ZIP64 archive and an archive of archives",
                   {file("main.lua", "x"), stored("resources/sd/z64.zip", build(thousands, {{}, true})),
                    stored("resources/sd/nest.zip", build({stored("in.zip", small), stored("in2.zip", small)}))}});
  for (const Case& c : cases) {
    project::Source source;
    // Catching the error reports the case by name and lets the loop go on to the others.
    try {
      source = project::unpack(build(c.entries));
    } catch (const common::Error& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    std::size_t archives = 0;
    for (const test_zip::Entry& e : c.entries) {
      if (e.name.rfind("resources/", 0) != 0) continue;
      // 10 is the length of "resources/", the prefix that the resource keys no longer have.
      EXPECT_EQ(source.resources[e.name.substr(10)], e.data) << c.what << ": " << e.name;
      ++archives;
    }
    // Equal counts mean that no further entry, such as one from within an inner archive, turned up
    // as a resource.
    EXPECT_EQ(source.resources.size(), archives) << c.what;
  }
}

TEST(Decode, EveryByteValueAtEveryLengthRoundTrips) {
  std::string bytes;
  // 37 is odd, so any 256 consecutive steps yield every byte value once. 256 leaves a remainder of
  // 1 when divided by 3, so over three rounds each value occurs in each position of a three-byte
  // group.
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  // The two long lengths are 769 and 770. Together with 1, 2 and 3 they cover every remainder of a
  // division by three, and so both forms of padding and none.
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}, bytes.size() - 1, bytes.size()}) {
    std::string part = bytes.substr(0, length);
    // Four characters per started group, 1,028 for 770 bytes. `EVP_EncodeBlock` also writes a
    // closing NUL, which lands on the string's own terminator.
    std::string text(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(part.data()),
                    static_cast<int>(length));
    EXPECT_EQ(project::decode(text, 1 << 20), part) << length;
  }
}

TEST(Decode, IsStrictBase64) {
  struct Case {
    // Held as JSON because `decode` takes the request value as it is and must itself refuse
    // numbers and null.
    json value;
    // The limit applies to the decoded bytes, not to the length of the text.
    std::size_t max;
    std::string bytes;    // when it decodes
    std::string message;  // else the start of the error
  };
  // Unused bits before the padding must be zero: Q is 16, with four clear low bits, so "QQ==" is
  // accepted, whereas R is 17 and "QR==" is not. Padding may stand only at the very end, and line
  // breaks are not skipped.
  const Case cases[] = {
      {"", 10, "", ""},
      {"QQ==", 10, "A", ""},
      {"QUI=", 10, "AB", ""},
      {"QUJD", 10, "ABC", ""},
      {"QR==", 10, "", "invalid base64"},
      {"QUJ=", 10, "", "invalid base64"},
      {"QQ=", 10, "", "invalid base64"},
      {"Q===", 10, "", "invalid base64"},
      {"QQ==QQ==", 10, "", "invalid base64"},
      {"QU=D", 10, "", "invalid base64"},
      {"QUJD\n", 10, "", "invalid base64"},
      {"QU-D", 10, "", "invalid base64"},
      {42, 10, "", "文件格式无效。"},
      {nullptr, 10, "", "文件格式无效。"},
      {"QUJDRA==", 3, "", "文件过大。"},  // 8 characters > 4 × ceil(3 / 3): refused before decoding
      {"QUJDRA==", 4, "ABCD", ""},
      {"QUJDREVG", 5, "", "文件过大。"},  // fits the length bound, decodes to 6 bytes
      {"!!!!!!!!", 3, "", "文件过大。"},  // the length check comes first
      {"QUJDQ-JDQQ==", 10, "", "invalid base64: invalid symbol at offset 5"},
      {"QUJDQUI=QUJD", 10, "", "invalid base64: misplaced padding at offset 7"},
      {"QUJDQUJD", 10, "ABCABC", ""},
  };
  for (const Case& c : cases) {
    // Success is marked by the empty message, since `bytes` is empty for the valid empty input as
    // well.
    if (c.message.empty()) {
      EXPECT_EQ(project::decode(c.value, c.max), c.bytes) << c.value;
    } else {
      EXPECT_EQ(error_of([&] { project::decode(c.value, c.max); }).rfind(c.message, 0), 0u) << c.value;
    }
  }
}

TEST(DeriveId, HashesKindTagAndUpload) {
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL inside the string; a plain literal would be cut at "zip". The id
  // is the first 32 hex digits of the hash.
  EXPECT_EQ(project::derive_id("zip", std::nullopt, "abc"), common::sha256_hex("zip\0abc"s).substr(0, 32));
  EXPECT_EQ(project::derive_id("lua", "rev 1"s, "abc"), common::sha256_hex("lua\0device\0rev 1\0abc"s).substr(0, 32));
  // An empty tag still adds the "device" part to the hashed text, so it differs from having no
  // tag.
  EXPECT_NE(project::derive_id("lua", ""s, "abc"), project::derive_id("lua", std::nullopt, "abc"));
}

// The two uploads differ only in file name and board, and neither may influence the archive or the
// id. Names lose their folders at either kind of slash, and the extension is recognised in upper
// case too.
TEST(PrepareBytes, WrapsALuaFileDeterministically) {
  const std::string lua = "\xEF\xBB\xBFprint('hi')\n";
  auto a = project::prepare_bytes(lua, "dir\\first.lua", "", std::nullopt);
  auto b = project::prepare_bytes(lua, "C:/x/SECOND.LUA", "board-x", std::nullopt);
  EXPECT_EQ(a.archive, b.archive);
  EXPECT_EQ(a.record["id"], b.record["id"]);  // the board is not hashed
  EXPECT_EQ(a.record["id"], project::derive_id("lua", std::nullopt, lua));
  EXPECT_EQ(a.record, json({{"id", a.record["id"]},
                            {"name", "first.lua"},
                            {"entry", "main.lua"},
                            {"files", {"main.lua"}}}));
  EXPECT_EQ(b.record["board"], "board-x");
  // The generated archive unpacks to the upload, byte order mark included.
  EXPECT_EQ(project::unpack(a.archive).files.at("main.lua"), lua);
  // Pinned: the archive bytes of this input must never change, or stored
  // ids and archives of equal uploads would drift apart.
  EXPECT_EQ(common::sha256_hex(project::prepare_bytes("print(1)\n", "m.lua", "", std::nullopt).archive),
            "ca27b1e390e2f0f93649c9175101c24be6ae395ce5e5c04a99e6f7457bc713f3");
  // A tag takes part in the id.
  auto tagged = project::prepare_bytes(lua, "first.lua", "", std::string("rev"));
  EXPECT_NE(tagged.record["id"], a.record["id"]);
  // The tag changes the id alone; the archive depends on the Lua text.
  EXPECT_EQ(tagged.archive, a.archive);
}

TEST(PrepareBytes, RefusesEmptyOrInvalidLua) {
  // Two byte order marks, line breaks and an ideographic space: all of it counts as blank, so
  // nothing is left to run.
  EXPECT_EQ(error_of([] { project::prepare_bytes("\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n\xE3\x80\x80", "a.lua", "", {}); }),
            "Lua 文件为空。");
  EXPECT_EQ(error_of([] { project::prepare_bytes("", "a.lua", "", {}); }), "Lua 文件为空。");
  // 0xFF does not occur in UTF-8 anywhere, so one such byte at the end is enough.
  EXPECT_EQ(error_of([] { project::prepare_bytes("print(1)\xff", "a.lua", "", {}); }).rfind("invalid utf-8", 0), 0u);
}

TEST(PrepareBytes, KindFollowsTheCutFileName) {
  std::string long_name(120, 'n');
  // Beyond 120 characters ".lua" no longer counts: the bytes are taken as a ZIP.
  EXPECT_EQ(error_of([&] { project::prepare_bytes("print(1)", long_name + ".lua", "", {}); })
                .rfind("请选择有效的 Quelor 源码 ZIP。", 0),
            0u);
  // 116 + 4 = 120 characters, the longest name that keeps its extension after the cut.
  auto prepared = project::prepare_bytes("print(1)", std::string(116, 'n') + ".lua", "", {});
  EXPECT_EQ(prepared.record["name"], std::string(116, 'n') + ".lua");
  // ".lua" alone is a Lua file name.
  EXPECT_NO_THROW(project::prepare_bytes("print(1)", ".lua", "", {}));
}

TEST(PrepareBytes, CompletesTheRecord) {
  std::string zip = build({file("quelor.json", R"({"projec_name":"配置名"})"), file("user/main.lua", "x"),
                           file("lib/l.lua", "l")});
  // The board is trimmed of Unicode spaces as well as ASCII ones; U+3000 stands between the tab
  // and the plain space.
  auto prepared = project::prepare_bytes(zip, "upload.zip", " \t\u3000 esp32 \n", {});
  EXPECT_EQ(prepared.archive, zip);
  EXPECT_EQ(prepared.record, json({{"id", project::derive_id("zip", std::nullopt, zip)},
                                   {"name", "配置名"},
                                   {"entry", "main.lua"},
                                   {"files", {"lib/l.lua", "main.lua"}},
                                   {"format", "Tessaryn"},
                                   {"board", "esp32"}}));

  // An empty configured name falls back to the file name; both are cut.
  std::string long_name;
  // Each character takes three bytes, so a cut that counted bytes would leave far less than the
  // 120 characters, 360 bytes, expected below.
  for (int i = 0; i < 130; ++i) long_name += "名";
  zip = build({file("quelor.json", R"({"projec_name":""})"), file("user/main.lua", "x")});
  prepared = project::prepare_bytes(zip, long_name, std::string(90, 'b'), {});
  EXPECT_EQ(prepared.record["name"], long_name.substr(0, 120 * 3));
  EXPECT_EQ(prepared.record["board"], std::string(80, 'b'));
  // A blank board sets none.
  prepared = project::prepare_bytes(zip, "x.zip", " \u2003 ", {});
  EXPECT_FALSE(prepared.record.contains("board"));
}

TEST(PrepareWithBoard, ReadsTheRequestBody) {
  std::string zip = build({file("main.lua", "x")});
  auto prepared = project::prepare_with_board({{"data", base64(zip)}, {"board", "b1"}}, std::nullopt);
  EXPECT_EQ(prepared.record["name"], "Quelor 工程");
  EXPECT_EQ(prepared.record["board"], "b1");
  EXPECT_EQ(prepared.archive, zip);

  // A board that is not a string is ignored without an error, and the tag given as second argument
  // goes into the id.
  prepared = project::prepare_with_board({{"data", base64("print(2)")}, {"name", "x.lua"}, {"board", 7}}, "tag");
  EXPECT_EQ(prepared.record["id"], project::derive_id("lua", "tag", "print(2)"));
  EXPECT_FALSE(prepared.record.contains("board"));

  // Without a name the data is always a ZIP.
  EXPECT_EQ(error_of([] { project::prepare_with_board({{"data", base64("print(2)")}}, std::nullopt); })
                .rfind("请选择有效的 Quelor 源码 ZIP。", 0),
            0u);
  // The general message comes first and the decoder's own follows after a colon; a body without
  // `data` reads like one of the wrong type.
  EXPECT_EQ(error_of([] { project::prepare_with_board(json::object(), std::nullopt); }),
            "请提供小于 23 MB 的源码文件。: 文件格式无效。");
  EXPECT_EQ(error_of([] { project::prepare_with_board({{"data", "QR=="}}, std::nullopt); })
                .rfind("请提供小于 23 MB 的源码文件。: invalid base64", 0),
            0u);
  // 23 × 1,048,576 = 24,117,248 bytes take at most 4 × 8,039,083 = 32,156,332 characters. This
  // text is one longer, so it is refused by its length before any decoding.
  EXPECT_EQ(error_of([] { project::prepare_with_board({{"data", std::string(32'156'333, 'A')}}, std::nullopt); }),
            "请提供小于 23 MB 的源码文件。: 文件过大。");
}

}  // namespace
