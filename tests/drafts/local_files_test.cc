/*
 * Checks how tool arguments that name local files or hold inline Lua sources become the JSON call
 * body that is sent on. The fixture makes files of exact sizes, and sent() writes a body, parses
 * it back and returns the forwarded arguments, while body_of() gives the raw text for comparisons
 * byte for byte. Sources end up as Base64 of a ZIP or of the file itself. Most error tests compare
 * the full message, so changing a text means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "drafts/call_body.h"
#include "helpers.h"
#include "project/base64.h"

namespace {

namespace fs = std::filesystem;
using drafts_test::error_of;
using drafts_test::repeat;
using nlohmann::json;

constexpr char kNeedFiles[] = "请提供含 main.lua 的 files 或 archive_path，二选一。";
constexpr char kNeedArchive[] = "archive_path 必须是本机存在的 ZIP、.quelor 或 .lua 文件的绝对路径。";
constexpr char kBadName[] = "请填写有效的源码项目名称。";

// Reads a little-endian 16-bit ZIP field. The casts to unsigned char matter: a byte of 0x80 or
// more could otherwise be sign-extended and spoil the upper bits.
std::uint16_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

class LocalFiles : public ::testing::Test {
 protected:
  // A file of `size` bytes (sparse beyond `content`) in the temporary dir.
  std::string file(const std::string& name, std::uint64_t size, const std::string& content = "x") {
    fs::path path = dir_.path() / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the resize. A size larger than the content pads with zero bytes, a smaller one cuts
    // the content.
    std::ofstream(path, std::ios::binary) << content.substr(0, size);
    fs::resize_file(path, size);
    return path.string();
  }

  json inline_args(json files, const std::string& name = "demo") {
    return {{"name", name}, {"summary", "s"}, {"files", std::move(files)}};
  }

  // The call body written for `tool` with `arguments`.
  static std::string body_of(const std::string& tool, const json& arguments) {
    drafts::Body body;
    drafts::write_call_body(body, tool, arguments);
    return std::string(body.view());
  }

  // The arguments forwarded for `tool`, read back from a call body that
  // must be byte for byte what the JSON writer writes.
  static json sent(const std::string& tool, const json& arguments) {
    std::string body = body_of(tool, arguments);
    json call = json::parse(body);
    // Dumping the parsed call again gives sorted keys and no extra spaces, so equality proves that
    // the body was written in the same form.
    EXPECT_EQ(body, common::dump(call));
    EXPECT_EQ(call["operation"], tool);
    return call["arguments"];
  }

  static json submitted(const json& arguments) { return sent("submit_source_draft", arguments); }

  std::string prepared_name(const json& arguments) { return submitted(arguments)["name"]; }

  drafts_test::TempDir dir_;
};

TEST_F(LocalFiles, InlineFilesBecomeADeterministicZip) {
  json arguments = {{"name", " demo "},
                    {"summary", "s"},
                    {"files", {{"main.lua", "print(1)"}}},
                    {"board", "x"}};
  json forwarded = sent("submit_source_draft", arguments);
  ASSERT_EQ(forwarded.size(), 3u);  // data, name and summary only: board is dropped
  EXPECT_EQ(forwarded["name"], "demo.zip");
  EXPECT_EQ(forwarded["summary"], "s");
  std::string zip = project::base64_decode(forwarded["data"].get<std::string>());
  // Equality with a separately built archive works only because the ZIP holds nothing that varies,
  // such as the current time. The fields below pin that down.
  EXPECT_EQ(zip, drafts_test::zip_of({{"main.lua", "print(1)"}}));
  EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(u16(zip, 8), 8);        // deflated
  EXPECT_EQ(u16(zip, 10), 0);       // 00:00
  // The DOS date packs years since 1980, month and day: 0 << 9 | 1 << 5 | 1 = 0x21.
  EXPECT_EQ(u16(zip, 12), 0x0021);  // 1980-01-01
  // In a local ZIP header the name length is at offset 26 and the name starts at 30.
  EXPECT_EQ(zip.substr(30, u16(zip, 26)), "main.lua");
  // Without a comment the end record is the last 22 bytes, so size - 12 is its total entry count
  // and size - 2 its comment length.
  EXPECT_EQ(u16(zip, zip.size() - 12), 1);  // one entry, no directory entries
  EXPECT_EQ(u16(zip, zip.size() - 2), 0);   // no comment

  json ordered = submitted(inline_args({{"main.lua", "x"}, {"b.lua", "y"}, {"B.lua", "z"}}));
  std::string entries = project::base64_decode(ordered["data"].get<std::string>());
  // Entries are in byte order, not in the order given: 'B' (0x42) comes before 'b' (0x62).
  EXPECT_LT(entries.find("B.lua"), entries.find("b.lua"));
  EXPECT_LT(entries.find("b.lua"), entries.find("main.lua"));
}

TEST_F(LocalFiles, Names) {
  // The suffix check ignores case and looks only at the end of the name. Trimming covers the
  // ideographic space U+3000. The limit of 110 counts characters, not bytes: 110 of these take 330
  // bytes and still pass.
  const std::pair<std::string, std::string> accepted[] = {
      {"X.ZIP", "X.ZIP"},
      {"x.zip.bak", "x.zip.bak.zip"},
      {"\u3000demo\t", "demo.zip"},
      {repeat("名", 110), repeat("名", 110) + ".zip"},
  };
  for (const auto& [given, expected] : accepted) {
    SCOPED_TRACE(given);
    EXPECT_EQ(prepared_name(inline_args({{"main.lua", "x"}}, given)), expected);
  }
  for (const json& name : {json("a/b"), json("a\\b"), json(repeat("a", 111)), json(" "), json(5), json()}) {
    SCOPED_TRACE(name.dump());
    json arguments = inline_args({{"main.lua", "x"}});
    arguments["name"] = name;
    EXPECT_EQ(error_of([&] { submitted(arguments); }), kBadName);
  }
}

TEST_F(LocalFiles, InlineFilesNeedAUsableMainLuaAndNoArchive) {
  // A main.lua of nothing but white space counts as missing, and one in a subdirectory does not
  // count as the top-level file.
  const json refused[] = {
      {{"main.lua", " \n\t"}},
      {{"src/main.lua", "print(1)"}},
      json::object(),
      {{"main.lua", 5}},
  };
  for (const auto& files : refused) {
    SCOPED_TRACE(files.dump());
    EXPECT_EQ(error_of([&] { submitted(inline_args(files)); }), kNeedFiles);
  }
  json both = inline_args({{"main.lua", "x"}});
  both["archive_path"] = "/t/a.zip";
  EXPECT_EQ(error_of([&] { submitted(both); }), kNeedFiles);
  // An empty archive_path is treated as not given, so it does not clash with files.
  both["archive_path"] = "";
  EXPECT_EQ(prepared_name(both), "demo.zip");

  EXPECT_EQ(error_of([&] { submitted(inline_args({{"main.lua", "x"}, {"a.lua", 5}})); }),
            "Lua 文件必须是文本。");
  // Each half stays below the limit, but 34 + 34 = 68 MiB does not, so the sum over the files is
  // what counts.
  std::string half(34 * 1'048'576, 'a');
  EXPECT_EQ(error_of([&] { submitted(inline_args({{"main.lua", half}, {"z.lua", half}})); }),
            "源码解包后不能超过 64 MB。");
}

TEST_F(LocalFiles, ArchivePathMustNameAnExistingProjectFile) {
  fs::create_directory(dir_.path() / "dir.zip");
  std::string fifo = (dir_.path() / "pipe.zip").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The list separates the conditions: right suffix but a directory or a pipe, a relative path, a
  // wrong suffix, a missing file. For std::filesystem a file called just ".lua" has a stem and no
  // extension.
  const json refused[] = {
      json(),  // neither files nor archive_path
      json((dir_.path() / "dir.zip").string()),
      json("relative/a.zip"),
      json(file("a.txt", 3)),
      json((dir_.path() / "missing.zip").string()),
      json(fifo),  // refused at once, never opened for a blocking read
      json(file(".lua", 3)),
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path.dump());
    json arguments = {{"name", "n"}, {"summary", "s"}};
    if (!path.is_null()) arguments["archive_path"] = path;
    EXPECT_EQ(error_of([&] { submitted(arguments); }), kNeedArchive);
  }
}

TEST_F(LocalFiles, ArchiveNamesAndSizes) {
  std::string lua = file("APP.LUA", 8, "print(1)");
  // The suffix added comes from the archive, in lower case. A name that already ends in it, in
  // whatever case, stays as it is.
  EXPECT_EQ(prepared_name({{"name", "app"}, {"archive_path", lua}}), "app.lua");
  EXPECT_EQ(prepared_name({{"name", "x.Lua"}, {"archive_path", lua}}), "x.Lua");
  EXPECT_EQ(prepared_name({{"name", "p"}, {"archive_path", file("p.quelor", 1)}}), "p.quelor");
  json summary_kept = submitted({{"name", "p"}, {"summary", 7}, {"archive_path", lua}});
  EXPECT_EQ(summary_kept["summary"], 7);
  EXPECT_EQ(project::base64_decode(summary_kept["data"].get<std::string>()), "print(1)");

  // "x" and zero bytes: "eAAA", then "A" but for the padding.
  std::string largest = body_of("submit_source_draft", {{"name", "p"}, {"archive_path", file("big.zip", 24'117'248)}});
  std::string head = R"({"arguments":{"data":")";
  std::string tail = R"(","name":"p.zip","summary":null},"operation":"submit_source_draft"})";
  ASSERT_EQ(largest.size(), head.size() + 32'156'332u + tail.size());
  EXPECT_TRUE(largest.starts_with(head + "eAAA"));
  EXPECT_TRUE(largest.ends_with("AAA=" + tail));
  // After the leading "e" the first character other than "A" must be the padding, so no chunk
  // border left a gap or stray padding inside.
  EXPECT_EQ(largest.find_first_not_of('A', head.size() + 1), largest.size() - tail.size() - 1);
  EXPECT_EQ(error_of([&] {
              submitted({{"name", "p"}, {"archive_path", file("bigger.zip", 24'117'249)}});
            }),
            "源码包不能超过 23 MB。");
}

TEST_F(LocalFiles, CallBodiesByteForByte) {
  std::string lua = file("app.lua", 8, "print(1)");
  EXPECT_EQ(body_of("submit_source_draft", {{"name", "app"}, {"summary", "s"}, {"archive_path", lua}, {"board", 1}}),
            R"({"arguments":{"data":"cHJpbnQoMSk=","name":"app.lua","summary":"s"},)"
            R"("operation":"submit_source_draft"})");
  std::string zip = drafts_test::zip_of({{"main.lua", "print(1)"}});
  EXPECT_EQ(body_of("submit_source_draft", inline_args({{"main.lua", "print(1)"}}, "名 \"q\"")),
            R"({"arguments":{"data":")" + drafts::base64(zip) +
                R"(","name":"名 \"q\".zip","summary":"s"},"operation":"submit_source_draft"})");

  // Read in several chunks, the last one not a whole Base64 group.
  std::string bytes;
  // The fixed seed gives the same bytes in each run. There are 393216 + 7 of them, one more than a
  // multiple of 3, so the text ends in two padding characters.
  std::mt19937 random(11);
  for (int i = 0; i < 3 * 65536 * 2 + 7; ++i) bytes += static_cast<char>(random());
  std::string archive = file("random.quelor", bytes.size(), bytes);
  EXPECT_EQ(body_of("submit_source_draft", {{"name", "r"}, {"summary", "s"}, {"archive_path", archive}}),
            common::dump({{"arguments", {{"data", drafts::base64(bytes)}, {"name", "r.quelor"}, {"summary", "s"}}},
                          {"operation", "submit_source_draft"}}));

  // The content's member among the others, in the writer's key order.
  std::string soc = file("a.soc", 3, "soc");
  // soc_path is replaced by soc, whose file content also overrides a soc given by the caller. It
  // must land between "a" and "z" to keep the keys sorted.
  EXPECT_EQ(body_of("start_project_flash", {{"soc_path", soc}, {"a", 1}, {"soc", "x"}, {"z", "\n"}}),
            R"({"arguments":{"a":1,"soc":"c29j","z":"\n"},"operation":"start_project_flash"})");
  EXPECT_EQ(body_of("start_project_flash", {{"soc_path", soc}, {"a", 1}}),
            R"({"arguments":{"a":1,"soc":"c29j"},"operation":"start_project_flash"})");
  EXPECT_EQ(body_of("submit_wdx_acceptance", {{"name", "w"}, {"archive_path", lua}, {"board", "b"}, {"cases", 1}}),
            R"({"arguments":{"board":"b","cases":1,"data":"cHJpbnQoMSk=","name":"w.lua"},)"
            R"("operation":"submit_wdx_acceptance"})");
  EXPECT_EQ(body_of("list_source_projects", json::object()), R"({"arguments":{},"operation":"list_source_projects"})");
  EXPECT_EQ(body_of("list_source_projects", json()), R"({"arguments":null,"operation":"list_source_projects"})");
}

TEST_F(LocalFiles, AFileThatCannotBeReadGivesTheSystemsMessage) {
  // A regular file whose every read fails: the memory of this process at
  // address 0.
  fs::path mem = dir_.path() / "mem.zip";
  // The link supplies the .zip suffix, and its target passes as a regular file, so the failure
  // arises in the read and not in the path checks.
  fs::create_symlink("/proc/self/mem", mem);
  EXPECT_EQ(error_of([&] { submitted({{"name", "m"}, {"archive_path", mem.string()}}); }),
            common::system_message(EIO));
}

TEST(CallBody, GrowsKeepingWhatIsWritten) {
  drafts::Body body;
  body.append("head");
  std::string tail(100'000, 't');
  // The pointer from extend() is filled at once, before the next append can make the buffer grow.
  std::memcpy(body.extend(tail.size()), tail.data(), tail.size());
  body.append("!");
  EXPECT_EQ(body.view(), "head" + tail + "!");
  // Clearing must reset the length, so that a reused body shows nothing of its former content.
  body.clear();
  body.append("again");
  EXPECT_EQ(body.view(), "again");
}

TEST_F(LocalFiles, AcceptanceKeepsItsOwnArguments) {
  json arguments = {{"name", "w"},       {"board", "b"},         {"files", {{"main.lua", "x"}}},
                    {"archive_path", ""}, {"request_id", "r"},    {"cases", json::array()},
                    {"data", "old"},      {"uart_id", 3}};
  // Unlike a submission, this tool keeps the arguments it does not consume. Only files and
  // archive_path go away, the name gains its suffix, and the caller's "data" is replaced by the
  // packed sources.
  json forwarded = sent("submit_wdx_acceptance", arguments);
  json prepared = submitted(arguments);
  json expected = {{"name", "w.zip"},    {"board", "b"},          {"request_id", "r"},
                   {"cases", json::array()}, {"data", prepared["data"]}, {"uart_id", 3}};
  EXPECT_EQ(forwarded, expected);
}

TEST_F(LocalFiles, DesignBundleAndFirmwareImage) {
  struct Case {
    std::string tool;
    json arguments;
    std::string error;   // empty: forwarded
    json forwarded;      // without the read member, checked apart
  };
  std::string empty = file("empty.zip", 0);
  // 34 * 1048576 bytes is the largest bundle accepted; the next file is one byte larger and is
  // refused.
  std::string bundle = file("b.zip", 35'651'584);
  std::string too_big = file("c.zip", 35'651'585);
  std::string soc = file("A.SOC", 3, "soc");
  // A missing or null soc_path passes through unchanged, while a bundle without archive_path is
  // refused. Tools that take no file forward whatever they get, even a bare string.
  const Case cases[] = {
      {"prepare_design_flash", {{"archive_path", empty}}, "文件必须小于 34 MiB 且非空。", {}},
      {"prepare_design_flash", {{"archive_path", too_big}}, "文件必须小于 34 MiB 且非空。", {}},
      {"prepare_design_flash", {{"bundle", "inline"}}, "需要本机文件的绝对路径。", {}},
      {"prepare_design_flash", {{"archive_path", soc}}, "需要本机 .zip 文件的绝对路径。", {}},
      {"start_project_flash", {{"soc_path", file("a.bin", 1)}}, "需要本机 .soc 文件的绝对路径。", {}},
      {"start_project_flash", {{"soc_path", "A.SOC"}}, "需要本机 .soc 文件的绝对路径。", {}},
      {"start_project_flash", {{"soc_path", 5}}, "需要本机文件的绝对路径。", {}},
      {"start_project_flash", {{"soc_path", nullptr}, {"x", 1}}, "", {{"soc_path", nullptr}, {"x", 1}}},
      {"start_project_flash", {{"x", 1}}, "", {{"x", 1}}},
      {"list_flash_ports", json("anything"), "", json("anything")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    if (c.error.empty()) {
      EXPECT_EQ(sent(c.tool, c.arguments), c.forwarded);
    } else {
      EXPECT_EQ(error_of([&] { sent(c.tool, c.arguments); }), c.error);
    }
  }
  std::string design = body_of("prepare_design_flash",
                                {{"archive_path", bundle}, {"included_modules", {"m"}}, {"bundle", "x"}});
  std::string head = R"({"arguments":{"bundle":")";
  std::string tail = R"(","included_modules":["m"]},"operation":"prepare_design_flash"})";
  // 35651584 bytes make 11883862 groups of 4, or 47535448 characters. One byte is left for the
  // last group, hence "==". The caller's bundle "x" is overridden by the file.
  ASSERT_EQ(design.size(), head.size() + 47'535'448u + tail.size());
  EXPECT_TRUE(design.starts_with(head + "eAAA"));
  EXPECT_TRUE(design.ends_with("AA==" + tail));
  json flash = sent("start_project_flash", {{"soc_path", soc}, {"request_id", "r"}});
  EXPECT_EQ(flash, json({{"request_id", "r"}, {"soc", "c29j"}}));
}

}  // namespace
