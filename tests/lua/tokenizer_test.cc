// The Lua token scanner on a table of tricky sources.
#include "lua/tokenizer.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

// Tokens as "s:text" (string) or "y:text" (symbol), joined by "|".
std::string show(std::string_view source) {
  std::string out;
  for (const auto& token : lua::tokenize(source)) {
    if (!out.empty()) out += "|";
    out += token.kind == lua::TokenKind::kString ? "s:" : "y:";
    out += token.text;
  }
  return out;
}

TEST(Tokenize, TableOfSources) {
  struct Case {
    std::string source;
    std::string tokens;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"require(\"json\")", "y:require|y:(|s:json|y:)"},
      {"require 'a' .. 'b'", "y:require|s:a|y:.|y:.|s:b"},
      {"a.b:c_1 = x2", "y:a|y:.|y:b|y::|y:c_1|y:=|y:x2"},
      // Long strings: any level, leading CR/LF removed (all of them), a
      // shorter closing bracket inside is content.
      {"x = [[\nline]]", "y:x|y:=|s:line"},
      {"[[\r\n\r\n\nabc\n]]", "s:abc\n"},
      {"[==[a]]b]=]c]==]", "s:a]]b]=]c"},
      {"[=[ ]] ]=]", "s: ]] "},
      {"[[]]", "s:"},
      {"[=", "y:[|y:="},
      {"[ [x", "y:[|y:[|y:x"},
      {"t[ [[k]] ]", "y:t|y:[|s:k|y:]"},
      // Comments: long ones of any level, line ones up to CR or LF.
      {"--[[ require(\"x\") ]] y", "y:y"},
      {"--[==[ a ]] still ]=] ]==] z", "y:z"},
      {"-- comment\nb", "y:b"},
      {"-- comment\rb", "y:b"},
      {"--[ not long\nc", "y:c"},
      {"--[= not long either\nc", "y:c"},
      {"---[[ a line comment\nd", "y:d"},
      {"a - -b", "y:a|y:-|y:-|y:b"},
      {"-[[s]]", "y:-|s:s"},
      // Quoted strings: a backslash takes the next byte; newlines may be
      // inside; escapes are kept as written.
      {R"("a\"b")", R"(s:a\"b)"},
      {R"('it''s')", "s:it|s:s"},
      {R"("a\\" b)", R"(s:a\\|y:b)"},
      {"\"multi\nline\"", "s:multi\nline"},
      {"\"a\\\nb\"", "s:a\\\nb"},
      {"'\"' \"'\"", "s:\"|s:'"},
      // A quote with no closing quote is a symbol; scanning goes on.
      {"\"unterminated", "y:\"|y:unterminated"},
      {"print('x) require \"y\"", "y:print|y:(|y:'|y:x|y:)|y:require|s:y"},
      {"\"\\", "y:\"|y:\\"},
      {"\"ends with escape\\\"", "y:\"|y:ends|y:with|y:escape|y:\\|y:\""},
      {"'", "y:'"},
      {"\"\\\"\\\"", "y:\"|y:\\|y:\"|y:\\|y:\""},
      {"\"a 'b' \"", "s:a 'b' "},
      {"\"a 'b' c", "y:\"|y:a|s:b|y:c"},
      {"'a \" 'b' \"", "s:a \" |y:b|y:'|y:\""},
      // Non-ASCII: one scalar per symbol; Unicode white space is skipped.
      {"名字 = \"值\"", "y:名|y:字|y:=|s:值"},
      {"a\u3000b\u00a0c\u2028d\u0085e", "y:a|y:b|y:c|y:d|y:e"},
      {"\xff\xfex", "y:\xff|y:\xfe|y:x"},
      {"x\t\v\fy", "y:x|y:y"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.source), c.tokens) << c.source;
}

TEST(Tokenize, AnUnclosedLongBracketFailsTheScan) {
  for (const char* source : {"[[ never", "--[[ never", "[==[ ]=] ]===]", "x = [=[\n"}) {
    try {
      lua::tokenize(source);
      ADD_FAILURE() << source;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.joined(), "Lua 多行字符串或注释未结束。") << source;
    }
  }
}

TEST(Tokenize, HugeLiteralsCostNoStack) {
  const std::string body(4 << 20, 'x');
  auto quoted = lua::tokenize("a = \"" + body + "\" b");
  ASSERT_EQ(quoted.size(), 4u);
  EXPECT_EQ(quoted[2].text.size(), body.size());
  auto escaped = lua::tokenize("'" + std::string(1 << 20, '\\') + "'");
  ASSERT_EQ(escaped.size(), 1u);
  auto long_string = lua::tokenize("[==[" + body + "]==]");
  ASSERT_EQ(long_string.size(), 1u);
  EXPECT_EQ(long_string[0].text.size(), body.size());
}

TEST(Tokenize, RepeatedUnclosedQuotesAreScannedOnce) {
  // Each quote here is unclosed; searching again from every one of them
  // would take hours for this size.
  std::string source;
  for (int i = 0; i < (1 << 19); ++i) source += "\"\\";
  auto tokens = lua::tokenize(source);
  ASSERT_EQ(tokens.size(), source.size());
  EXPECT_TRUE(tokens[0].is_symbol("\""));
  EXPECT_TRUE(tokens.back().is_symbol("\\"));
}

TEST(Utf8, FindsTheFirstInvalidByte) {
  EXPECT_EQ(lua::invalid_utf8_at("plain 中文 😀"), std::nullopt);
  EXPECT_EQ(lua::invalid_utf8_at("ab\xc0\xaf"), 2u);      // overlong
  EXPECT_EQ(lua::invalid_utf8_at("\xed\xa0\x80"), 0u);    // surrogate
  EXPECT_EQ(lua::invalid_utf8_at("x\xf4\x90\x80\x80"), 1u);  // above U+10FFFF
  EXPECT_EQ(lua::invalid_utf8_at("xy\xe4\xb8"), 2u);      // cut short
  try {
    lua::check_utf8("ok\x80");
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "invalid utf-8 sequence at byte 2");
  }
}

}  // namespace
