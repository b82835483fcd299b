// Hexadecimal text of WDX frames as users type and read it. Pure
// functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wdx {

// Texts longer than this are refused before anything else is looked at:
// the largest frame (1,032 bytes) written as "XX " groups, with room for
// line breaks.
inline constexpr std::size_t kMaxHexText = 4128;

// Every byte as two upper-case digits, bytes separated by one blank:
// "AA 55 01". Empty for no bytes.
std::string hex(std::span<const unsigned char> bytes);

// The bytes written in `text`: ASCII white space (blank, tab, line feed,
// form feed, carriage return) is ignored, the rest must be pairs of hex
// digits of either case. Throws common::Error "WDX 报文过长。" for a text
// over kMaxHexText bytes and "请输入完整 HEX 字节。" for anything else
// that is not such pairs.
std::vector<unsigned char> decode(std::string_view text);

}  // namespace wdx
