/*
 * Checks the conversion between bytes and hex text in both directions, with accepted input decoded
 * and printed again so that one table covers both. Refused input is compared by its exact message.
 */
#include "wdx/hex.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace {

TEST(Hex, UpperCaseWithOneBlankBetweenBytes) {
  EXPECT_EQ(wdx::hex(std::vector<unsigned char>{}), "");
  EXPECT_EQ(wdx::hex(std::vector<unsigned char>{0x0a}), "0A");
  EXPECT_EQ(wdx::hex(std::vector<unsigned char>{0xaa, 0x55, 0x01, 0xff}), "AA 55 01 FF");
}

TEST(Decode, AcceptsPairsWithAsciiWhiteSpaceAnywhere) {
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f", ""},
      {"aa5501", "AA 55 01"},
      {"aa 55 01 00 01 8f fe e4", "AA 55 01 00 01 8F FE E4"},
      {"A A\n55", "AA 55"},  // white space is removed before pairing
      {"\tFf\r\n00 ", "FF 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(wdx::hex(wdx::decode(c.text)), c.hex) << c.text;
}

// Only the first 40 characters go into a failure report, as some inputs run to thousands.
void expect_error(const std::string& text, const std::string& message) {
  try {
    wdx::decode(text);
    ADD_FAILURE() << "no error for " << text.substr(0, 40);
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), message) << text.substr(0, 40);
  }
}

TEST(Decode, RefusesIncompleteOrForeignText) {
  // The literals are split before "55" because a \x escape would swallow those digits as well.
  for (std::string text : {"ABC", "A", "0x01", "GG", "AA\v55", "AA\xC2\xA0" "55", "AA\xE3\x80\x80" "55", "AA-55"}) {
    expect_error(text, "请输入完整 HEX 字节。");
  }
}

TEST(Decode, RefusesLongTextBeforeLookingAtIt) {
  // Blanks and Z draw the same length message, so length is checked first. The limit is 4128
  // characters, or 2064 bytes.
  expect_error(std::string(4129, ' '), "WDX 报文过长。");
  expect_error(std::string(4129, 'Z'), "WDX 报文过长。");
  EXPECT_EQ(wdx::decode(std::string(4128, 'a')).size(), 2064u);
}

}  // namespace
