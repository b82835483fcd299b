#include "project/base64.h"

#include <array>
#include <cstdint>

#include "common/error.h"

namespace project {
namespace {

constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr auto kTable = make_table();

[[noreturn]] void fail(const char* what, std::size_t offset) {
  throw common::Error(std::string("invalid base64: ") + what + " at offset " + std::to_string(offset));
}

}  // namespace

std::string base64_decode(std::string_view encoded) {
  if (encoded.size() % 4 != 0) fail("length not a multiple of 4", encoded.size());
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  for (std::size_t i = 0; i < encoded.size(); i += 4) {
    bool last = i + 4 == encoded.size();
    int v[4] = {0, 0, 0, 0};
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(encoded[i + j]);
      if (c == '=') {
        // Padding only fills the last one or two symbols of the text.
        if (!last || j < 2) fail("misplaced padding", i + j);
        ++padding;
        continue;
      }
      if (padding > 0) fail("symbol after padding", i + j);
      v[j] = kTable[c];
      if (v[j] < 0) fail("invalid symbol", i + j);
    }
    std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                         (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (padding == 2) {
      if (v[1] & 0x0F) fail("trailing bits", i + 1);
      continue;
    }
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding == 1) {
      if (v[2] & 0x03) fail("trailing bits", i + 2);
      continue;
    }
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace project
