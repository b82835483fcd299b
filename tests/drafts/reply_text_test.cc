// Replies that pass the bridge as they came must be exactly what reading
// and writing them again would give; everything else takes that long way.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.h"
#include "drafts/reply_text.h"
#include "drafts/stdio.h"

namespace {

using nlohmann::json;

// What the bridge's tool text must be for a 2xx reply `body`.
std::string rewritten(std::string_view body) {
  auto value = common::parse(body);
  return value ? common::dump(*value) : "<not JSON>";
}

TEST(WrittenJson, TellsTheWritersOwnFormFromOtherSpellings) {
  struct Case {
    std::string text;
    bool written;
  } cases[] = {
      {R"({"a":"é名\"\\\n\t\b\f\r\u0001\u001f/","b":[1,-2,0,true,false,null,{},[]]})", true},
      {"\"\x7f\"", true},
      {R"("\u007f")", false},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {R"({"B":1,"a":2,"é":3})", true},
      // Another spelling of the same value, which the writer never gives.
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a\n":1})", false},
      {R"({"a": 1})", false},
      {" {}", false},
      {"{} ", false},
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u001F")", false},
      {R"("\u0008")", false},
      {"-0", false},
      {"1.0", false},
      {"1e2", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      // Not JSON at all.
      {"", false},
      {"01", false},
      {"oops", false},
      {"\"\xff\"", false},
      // UTF-8 at the edges of its forms, long runs around it.
      {"\"" + std::string(20, 'a') + "\xe1\x80\x80\xec\xbf\xbf\xee\x80\x80\xf0\x90\x80\x80\xc2\x80" +
           std::string(9, 'b') + "\"",
       true},
      {"\"" + std::string(20, 'a') + "\xe5\x90\"", false},
      {"\"\xe5\\n\x90\x8d\"", false},
      {"\"\xe0\x80\x80\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xc1\xbf\"", false},
      {"{\"\xe5\x90\x8d\":1,\"\xe5\":2}", false},
      {"\"a\nb\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"[1,]", false},
      {"{\"a\":1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drafts::written_json(c.text), c.written) << c.text;
    if (c.written) {
      EXPECT_EQ(rewritten(c.text), c.text);
    }
  }
  std::string deep(common::kMaxJsonDepth, '[');
  deep += std::string(common::kMaxJsonDepth, ']');
  EXPECT_TRUE(drafts::written_json(deep));
  EXPECT_FALSE(drafts::written_json("[" + deep + "]"));
}

// Random values as the writer writes them, and small damage done to that
// text: whatever the scan lets through must read and write back to itself.
class RandomJson {
 public:
  json value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return integer();
      case 3: return static_cast<double>(random_()) / 7.0;
      case 4: return text();
      case 5: {
        json object = json::object();
        for (int i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
      default: {
        json array = json::array();
        for (int i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
    }
  }

  std::string damaged(std::string text) {
    static const std::string kBytes = " \"\\0-.,:{}[]eu/\x80\xc3\xa9\x01";
    std::size_t at = pick(static_cast<int>(text.size()) + 1);
    char byte = kBytes[pick(static_cast<int>(kBytes.size()))];
    switch (pick(4)) {
      case 0: if (at < text.size()) text.erase(at, 1); break;
      case 1: text.insert(at, 1, byte); break;
      case 2: if (at < text.size()) text[at] = byte; break;
      default: if (at + 1 < text.size()) std::swap(text[at], text[at + 1]); break;
    }
    return text;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  json integer() {
    switch (pick(3)) {
      case 0: return pick(2000) - 1000;
      case 1: return static_cast<std::int64_t>(random_());
      default: return static_cast<std::uint64_t>(random_());
    }
  }

  std::string text() {
    static const char* kPieces[] = {"a", "b", "Z", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "é", "名", "😀", " "};
    std::string out;
    for (int i = pick(5); i > 0; --i) out += kPieces[pick(static_cast<int>(std::size(kPieces)))];
    return out;
  }

  std::mt19937_64 random_{20261216};
};

// Whether the writer's text of `value` is one the scan proves: no
// fraction anywhere and no key the writer has to escape.
bool provable(const json& value) {
  if (value.is_number_float()) return false;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (key.find_first_of("\"\\") != std::string::npos) return false;
      for (char c : key) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
      }
      if (!provable(item)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!provable(item)) return false;
    }
  }
  return true;
}

TEST(WrittenJson, AnythingLetThroughReadsAndWritesBackToItself) {
  RandomJson random;
  for (int i = 0; i < 400; ++i) {
    json value = random.value(0);
    std::string text = common::dump(value);
    // The writer's own text passes unless a fraction or an escaped key
    // leaves it to the long way.
    EXPECT_EQ(drafts::written_json(text), provable(value)) << text;
    for (int k = 0; k < 25; ++k) {
      std::string damaged = random.damaged(text);
      if (drafts::written_json(damaged)) {
        EXPECT_EQ(rewritten(damaged), damaged) << damaged;
      }
    }
  }
}

TEST(WrittenJson, StringsAreEscapedAsTheWriterEscapesThem) {
  std::string every_byte_below_0x80;
  for (int c = 0; c < 0x80; ++c) every_byte_below_0x80 += static_cast<char>(c);
  for (std::string text : {std::string(), every_byte_below_0x80, std::string("é名😀 \"q\" \\")}) {
    std::string out = "x";
    drafts::append_json_string(out, text);
    EXPECT_EQ(out, "x" + common::dump(text));
  }
}

TEST(ToolText, IsTheReplyAsTheJsonWriterWritesIt) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "第" + std::to_string(i) + "行 \"x\"\n";
  std::string written = common::dump({{"markdown", long_text}});
  for (std::string body : {written, std::string(R"({"b":1,"a":"é"})"), std::string(R"({"a": 1.50})"),
                           std::string(R"({"a":"\/"})"), std::string("[1,2]")}) {
    drafts::Forward forward = [&body](std::string_view) { return drafts::CallReply{200, body}; };
    drafts::Body call;
    auto line =
        drafts::answer(R"({"id":"k","method":"tools/call","params":{"name":"get_wdx_protocol"}})", forward, call);
    json result = {{"content", json::array({{{"text", rewritten(body)}, {"type", "text"}}})}};
    EXPECT_EQ(line, common::dump({{"id", "k"}, {"jsonrpc", "2.0"}, {"result", result}})) << body;
  }
}

}  // namespace
