/*
 * Runs altered dictionaries, case suites and reply frames through the acceptance checks and
 * compares each outcome with the message or verdict expected. Small builders give an accepted
 * baseline of one dictionary and four cases. A table row changes a fresh copy of it, and check()
 * then takes the dictionary, the suite and their cross-check in that order. Two further tests look
 * at how a parsed case is written back and at which received frames satisfy a case.
 */
#include "wdx_acceptance/cases.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"
#include "wdx/hex.h"
#include "wdx_acceptance/case_builders.h"

namespace wdx_acceptance {
namespace {

using nlohmann::json;
using wdx::Bytes;
using wdx_acceptance_test::entry;
using wdx_acceptance_test::frame;
using wdx_acceptance_test::handshake;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// High byte first, as in the entries: 500 is 0x01F4 and gives 01 F4. A negative value keeps its
// two's complement bits, so -1 would give FF FF.
Bytes i16(int value) { return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)}; }

// Table rows reach into this by position (variables[0] is the I16, variables[1] the U16), and
// others rely on what is absent: no variable at 0x0200 and no page 3.
json dictionary() {
  return {{"protocol", "WDX"},
          {"version", 1},
          {"variables",
           {{{"name", "temp"}, {"address", 0x0100}, {"type", "I16"}},
            {{"name", "hum"}, {"address", 0x0101}, {"type", "U16"}},
            {{"name", "label"}, {"address", 0x0102}, {"type", "STR"}}}},
          {"pages", {{{"name", "main"}, {"index", 1}}, {{"name", "setup"}, {"index", 2}}}}};
}

// The middle byte of the expected ACK repeats the command sent, 80 here and 82 for a page; a page
// case that expects 80 is refused.
json write(const Bytes& entries) {
  return {{"name", "write"}, {"send", frame(0x80, entries)}, {"reply", 0xF0}, {"payload", "00 80 00"}};
}
json read(const Bytes& addresses, const Bytes& report) {
  return {{"name", "read"}, {"send", frame(0x81, addresses)}, {"reply", 0xA1}, {"payload", wdx::hex(report)}};
}
json page(const Bytes& payload) {
  return {{"name", "page"}, {"send", frame(0x82, payload)}, {"reply", 0xF0}, {"payload", "00 82 00"}};
}

// The order matters: rows address the cases as 0 handshake, 1 write, 2 read and 3 page, and the
// read has to follow the write with the same value, 500, or the suite is refused.
json basic_cases() {
  return json::array({handshake(), write(entry(0x0100, 0x05, i16(500))),
                      read({0x01, 0x00}, entry(0x0100, 0x05, i16(500))), page({0x00, 0x01})});
}

// Runs the whole chain a submission runs: dictionary, cases, cross-check.
void check(const project::FileMap& files, const json& suite) {
  // Loaded before the suite is parsed, so a fault in the dictionary is the one reported when both
  // are bad.
  json dict = load_dictionary(files);
  check_case_dictionary(cases(suite), dict);
}

project::FileMap files_with(const json& dict) { return {{"main.lua", "sys.run()"}, {"screen.wdx.json", dict.dump()}}; }

// One change to the accepted baseline and its outcome. A message of "*" asks for an error with
// whatever text.
struct Row {
  std::string what;
  std::function<void(project::FileMap&, json&)> change;
  std::string message;  // empty: accepted
  // Compared for every refused row, so the empty default asserts that the error carries no causes.
  std::vector<std::string> causes = {};
};

TEST(AcceptanceCases, DictionaryAndCaseChecks) {
  auto dict_change = [](std::function<void(json&)> f) {
    return [f](project::FileMap& files, json&) {
      json d = dictionary();
      f(d);
      files["screen.wdx.json"] = d.dump();
    };
  };
  auto suite_change = [](std::function<void(json&)> f) { return [f](project::FileMap&, json& s) { f(s); }; };
  // Trailing spaces are legal JSON whitespace, so the size alone varies. The size asked for must
  // not be below that of the plain text, or the unsigned subtraction wraps.
  auto padded = [](std::size_t size) {
    std::string text = dictionary().dump();
    return text + std::string(size - text.size(), ' ');
  };
  const std::string too_big = "请提供一份小于 512 KiB 的 WDX 字典。";
  const std::string bad_item = "字典项名称、地址或页号无效或重复。";
  const std::string bad_frame = "发送帧长度、版本或 CRC 无效。";
  const std::string handshake_msg = "握手应等待 0xA2。";
  const std::string unread = "写入的变量值需要在后续回读用例中逐项验证。";
  const std::string bad_entry = "变量条目的类型、长度或地址无效。";
  std::vector<Row> rows = {
      {"the basic suite", [](auto&, auto&) {}, ""},
      {"two dictionaries", [](auto& f, auto&) { f["ui/other.wdx.json"] = dictionary().dump(); }, too_big},
      {"exactly 512 KiB", [&](auto& f, auto&) { f["screen.wdx.json"] = padded(524288); }, ""},
      {"one byte over", [&](auto& f, auto&) { f["screen.wdx.json"] = padded(524289); }, too_big},
      {"upper-case suffix",
       [](auto& f, auto&) {
         f["screen.WDX.JSON"] = f["screen.wdx.json"];
         f.erase("screen.wdx.json");
       },
       "请提交项目 .wdx.json。"},
      {"bare suffix",
       [](auto& f, auto&) {
         f[".wdx.json"] = f["screen.wdx.json"];
         f.erase("screen.wdx.json");
       },
       ""},
      // Moved in whole: copying the one-byte literal trips a false -O3 warning of GCC 12.
      {"not JSON", [](auto& f, auto&) { f["screen.wdx.json"] = std::string("{"); }, "*"},
      {"version 1.0", dict_change([](json& d) { d["version"] = 1.0; }), "数据字典需声明 WDX v1。"},
      {"version \"1\"", dict_change([](json& d) { d["version"] = "1"; }), "数据字典需声明 WDX v1。"},
      {"protocol wdx", dict_change([](json& d) { d["protocol"] = "wdx"; }), "数据字典需声明 WDX v1。"},
      {"no pages", dict_change([](json& d) { d.erase("pages"); }), "字典需提供 variables 和 pages。"},
      {"variable at 255", dict_change([](json& d) { d["variables"][1]["address"] = 255; }), bad_item},
      {"two pages 3",
       dict_change([](json& d) { d["pages"] = {{{"name", "a"}, {"index", 3}}, {{"name", "b"}, {"index", 3}}}; }),
       bad_item},
      {"blank variable name", dict_change([](json& d) { d["variables"][0]["name"] = " \u3000"; }), bad_item},
      {"unknown type", dict_change([](json& d) { d["variables"][0]["type"] = "I64"; }), "字典变量类型无效。"},
      {"17 cases", suite_change([](json& s) { while (s.size() < 17) s.push_back(handshake()); }),
       "请提供 1–16 个验收用例。"},
      {"no cases", suite_change([](json& s) { s = json::array(); }), "请提供 1–16 个验收用例。"},
      {"blank name", suite_change([](json& s) { s[0]["name"] = "   "; }), "验收用例需要名称。"},
      {"name of 161 bytes", suite_change([](json& s) { s[0]["name"] = std::string(161, 'x'); }),
       "验收用例需要名称。"},
      {"no send", suite_change([](json& s) { s[0].erase("send"); }), "缺少发送 HEX。"},
      {"send not hex", suite_change([](json& s) { s[0]["send"] = "AA 5"; }), "请输入完整 HEX 字节。"},
      {"bad CRC",
       suite_change([](json& s) {
         // Flips the lowest bit of the last byte and encodes again, so the text stays whole hex of
         // the same length and only the checksum disagrees.
         auto b = wdx::decode(s[0]["send"].get<std::string>());
         b.back() ^= 1;
         s[0]["send"] = wdx::hex(b);
       }),
       bad_frame},
      {"VER 02", suite_change([](json& s) { s[0]["send"] = frame(0x8F, {}, 2); }), bad_frame},
      {"reply 161.0", suite_change([](json& s) { s[2]["reply"] = 161.0; }), "应答命令字无效。"},
      {"handshake with a payload byte", suite_change([](json& s) { s[0]["send"] = frame(0x8F, {0x01}); }),
       handshake_msg},
      {"handshake expecting F0", suite_change([](json& s) { s[0]["reply"] = 0xF0; }), handshake_msg},
      {"write expecting 01 80 00", suite_change([](json& s) { s[1]["payload"] = "01 80 00"; }),
       "写变量或切页需要断言成功 ACK。"},
      {"page acknowledged as write", suite_change([](json& s) { s[3]["payload"] = "00 80 00"; }),
       "写变量或切页需要断言成功 ACK。"},
      {"read without payload", suite_change([](json& s) { s[2].erase("payload"); }),
       "读变量需要断言 0xA1 完整载荷。"},
      {"command 0x83", suite_change([](json& s) { s[3]["send"] = frame(0x83, {0x00, 0x01}); }),
       "自动验收支持握手、读写变量和切页。"},
      {"no handshake", suite_change([](json& s) { s.erase(0); }), "验收用例需要包含握手。"},
      {"a write and no read", suite_change([](json& s) { s.erase(2); }), "写变量需要搭配回读断言。"},
      {"page 3", suite_change([](json& s) { s[3] = page({0x00, 0x03}); }), "切页用例引用了字典外的页面。"},
      {"page 1 with effect bytes", suite_change([](json& s) { s[3] = page({0x00, 0x01, 0x02}); }),
       "切页用例引用了字典外的页面。"},
      {"write to 0x0200",
       suite_change([](json& s) { s[1] = write(entry(0x0200, 0x05, i16(500))); }),
       "用例引用了字典外的变量。"},
      {"I16 with LEN 3", suite_change([](json& s) { s[1] = write(entry(0x0100, 0x05, {0, 1, 2})); }), bad_entry},
      {"I16 sent as U16", suite_change([](json& s) { s[1] = write(entry(0x0100, 0x02, i16(500))); }), bad_entry},
      {"LEN past the end",
       suite_change([](json& s) {
         // LEN still says 2 but one data byte is left. The frame is built after the cut, so its
         // own length and CRC are right and the entry check has to find the fault.
         auto e = entry(0x0100, 0x05, i16(500));
         e.pop_back();
         s[1] = write(e);
       }),
       bad_entry},
      {"an address twice in one write",
       suite_change([](json& s) {
         s[1] = write(cat(entry(0x0100, 0x05, i16(500)), entry(0x0100, 0x05, i16(500))));
       }),
       bad_entry},
      {"four bytes left", suite_change([](json& s) { s[1] = write(cat(entry(0x0100, 0x05, i16(500)), {1, 2, 3, 4})); }),
       "变量条目长度或数量无效。"},
      {"STR holding C3 28",
       suite_change([](json& s) {
         // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. Write and read carry the
         // same bytes, so the read-back rule is met and the encoding is what fails.
         s[1] = write(entry(0x0102, 0x10, {0xC3, 0x28}));
         s[2] = read({0x01, 0x02}, entry(0x0102, 0x10, {0xC3, 0x28}));
       }),
       "STR 值必须为 UTF-8。", {"invalid utf-8 sequence at byte 0"}},
      {"STR in UTF-8",
       suite_change([](json& s) {
         s[1] = write(entry(0x0102, 0x10, {0xE4, 0xBD, 0xA0}));
         s[2] = read({0x01, 0x02}, entry(0x0102, 0x10, {0xE4, 0xBD, 0xA0}));
       }),
       ""},
      {"read 501 after writing 500",
       suite_change([](json& s) { s[2] = read({0x01, 0x00}, entry(0x0100, 0x05, i16(501))); }), unread},
      {"the read before the write", suite_change([](json& s) { std::swap(s[1], s[2]); }), unread},
      {"a read without its write", suite_change([](json& s) { s.erase(1); }), ""},
      {"odd read request",
       suite_change([](json& s) { s[2] = read({0x01, 0x00, 0x01}, entry(0x0100, 0x05, i16(500))); }),
       "读变量请求需要 1–16 个完整地址。"},
      {"read answered out of order",
       suite_change([](json& s) {
         // The request names 0x0101 before 0x0100 while the report has them the other way round;
         // both entries are valid by themselves.
         s[2] = read({0x01, 0x01, 0x01, 0x00}, cat(entry(0x0100, 0x05, i16(500)), entry(0x0101, 0x02, i16(7))));
       }),
       "回读断言须按请求地址顺序填写。"},
      {"read answered in order",
       suite_change([](json& s) {
         // 0x0101 was never written, yet it may be read: a write needs a later read, not the
         // reverse.
         s[2] = read({0x01, 0x01, 0x01, 0x00}, cat(entry(0x0101, 0x02, i16(7)), entry(0x0100, 0x05, i16(500))));
       }),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so one row's change cannot reach the next.
    project::FileMap files = files_with(dictionary());
    json suite = basic_cases();
    row.change(files, suite);
    if (row.message.empty()) {
      EXPECT_NO_THROW(check(files, suite));
      continue;
    }
    try {
      check(files, suite);
      // Reached when nothing was thrown. It records a failure without leaving the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      if (row.message != "*") {
        EXPECT_EQ(e.message(), row.message);
      }
      EXPECT_EQ(e.causes(), row.causes);
    }
  }
}

TEST(AcceptanceCases, RecordRebuildsTheHexAndKeepsTheName) {
  json suite = basic_cases();
  // Outer and inner spaces must come back unchanged, although a name made only of spaces is
  // refused.
  suite[0]["name"] = "  hand shake ";
  // Uneven spacing and lower case, but the same seven bytes as the entry for 500 at 0x0100, so
  // only the spelling differs.
  suite[2]["payload"] = "01000500 0201f4";
  auto list = cases(suite);
  ASSERT_EQ(list.size(), 4u);
  // A case given without a payload records an empty string, and 0xA2 is written as the number 162.
  EXPECT_EQ(case_record(list[0]),
            (json{{"name", "  hand shake "}, {"payload", ""}, {"reply", 162}, {"send", frame(0x8F, {})}}));
  EXPECT_EQ(case_record(list[2])["payload"], "01 00 05 00 02 01 F4");
}

TEST(AcceptanceCases, MatchesReply) {
  auto list = cases(basic_cases());
  // References into list, which the rows hold as well; the list must stay alive and unresized
  // while they are used.
  const Case& hello = list[0];
  const Case& report = list[2];
  // Length 00 07 covers the command A2 and six payload bytes, of which 31 2E 30 is the text 1.0.
  const std::string good = "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8";
  // The builder supplies a fitting length and CRC, so a refusal comes from the payload: a first
  // byte of 2, or five bytes where six are needed.
  auto hello_with = [](Bytes payload) { return frame(0xA2, payload); };
  struct {
    std::string hex;
    const Case& c;
    bool expected;
  } rows[] = {
      {good, hello, true},
      {"aa5501000 7a201312e300000edf8", hello, true},
      {"AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F9", hello, false},
      {hello_with({2, 0x31, 0x2E, 0x30, 0, 0}), hello, false},
      {hello_with({1, 0x31, 0x2E, 0x30, 0}), hello, false},
      {frame(0xA2, {1, 0x31, 0x2E, 0x30, 0, 0}, 2), hello, false},
      {"AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F", hello, false},
      {"ZZ", hello, false},
      {"", hello, false},
      {frame(0xA1, cat(entry(0x0100, 0x05, i16(500)), {})), report, true},
      {frame(0xA1, entry(0x0100, 0x05, i16(501))), report, false},
      {frame(0xA1, cat(entry(0x0100, 0x05, i16(500)), {0})), report, false},
      {frame(0xF0, entry(0x0100, 0x05, i16(500))), report, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(matches_reply(row.hex, row.c), row.expected);
  }
  EXPECT_FALSE(matches_reply(std::string(5000, 'A'), hello));
}

}  // namespace
}  // namespace wdx_acceptance
