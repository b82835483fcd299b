/*
 * Turns frame bytes into spaced upper-case hex and typed hex back into bytes. What `hex` prints,
 * `decode` reads back to the same bytes, as long as the text stays within kMaxHexText.
 */
#include "wdx/hex.h"

#include "common/error.h"

namespace wdx {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (unsigned char byte : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::vector<unsigned char> decode(std::string_view text) {
  if (text.size() > kMaxHexText) throw common::Error("WDX 报文过长。");
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;  // the first digit of a pair, while one is pending
  for (char c : text) {
    // Skipped even between the two digits of one byte, so "A A5 5" also gives AA 55; `high`
    // survives the gap.
    if (is_ascii_white_space(c)) continue;
    int value = digit_value(c);
    if (value < 0) throw common::Error("请输入完整 HEX 字节。");
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<unsigned char>(high << 4 | value));
      high = -1;
    }
  }
  // An odd number of digits, as in "AA 5", leaves half a byte pending.
  if (high >= 0) throw common::Error("请输入完整 HEX 字节。");
  return bytes;
}

}  // namespace wdx
