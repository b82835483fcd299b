/*
 * Checks the text helpers on multi-byte input with expectations at byte level: invalid UTF-8 is
 * replaced, Unicode white space is trimmed or split on like ASCII blanks, and prefixes are cut by
 * code point.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequenceWithOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"中文 ok", "中文 ok"},
      {"\xFF", "\uFFFD"},
      {"a\xFF\xFE" "b", "a\uFFFD\uFFFDb"},
      {"\xE4\xB8", "\uFFFD"},           // truncated three-byte sequence: one unit
      {"\xE4\xB8x", "\uFFFDx"},         // broken before its last byte
      {"\xC0\x80", "\uFFFD\uFFFD"},     // overlong lead byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::lossy_utf8(c.in), c.out) << c.in;
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnTheChosenEnds) {
  // The leading blanks must survive, which sets trim_end apart from trim.
  EXPECT_EQ(common::trim_end("  a b \t\r\n"), "  a b");
  EXPECT_EQ(common::trim_end("值\u3000\u00A0"), "值");
  EXPECT_EQ(common::trim_end("\u3000"), "");
  EXPECT_EQ(common::trim("\u2003 x y \u3000"), "x y");
  EXPECT_EQ(common::trim("中"), "中");
}

TEST(WhiteSpace, SplitsIntoPiecesBetweenRuns) {
  using V = std::vector<std::string_view>;
  // Double blanks produce no empty piece between them, and U+3000 separates just as a tab does.
  EXPECT_EQ(common::split_white_space("  --a  --b=1\t--c\u3000d "), (V{"--a", "--b=1", "--c", "d"}));
  EXPECT_EQ(common::split_white_space(" \t "), V{});
}

TEST(FirstChars, CountsCodePointsNotBytes) {
  EXPECT_EQ(common::first_chars("设备工具", 2), "设备");
  // A count beyond the length gives the whole text instead of failing.
  EXPECT_EQ(common::first_chars("ab", 5), "ab");
  EXPECT_EQ(common::first_chars("ab", 0), "");
}

}  // namespace
