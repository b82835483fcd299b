#include "project/base64.h"

#include <array>
#include <cstdint>

#include "common/buffers.h"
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

// Each symbol's 6 bits already in place for its position in a group of
// four; a byte that is no symbol has bit 24 set instead.
constexpr std::uint32_t kInvalid = 1u << 24;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = kTable[c] < 0 ? kInvalid : static_cast<std::uint32_t>(kTable[c]) << shift;
  }
  return table;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> kShifted = {make_shifted(18), make_shifted(12),
                                                                    make_shifted(6), make_shifted(0)};

[[noreturn]] void fail(const char* what, std::size_t offset) {
  throw common::Error(std::string("invalid base64: ") + what + " at offset " + std::to_string(offset));
}

}  // namespace

// The first fault of a group of four symbols that is not the last group.
[[noreturn]] void fail_inner(std::string_view encoded, std::size_t i) {
  for (std::size_t j = i; j < i + 4; ++j) {
    unsigned char c = static_cast<unsigned char>(encoded[j]);
    if (c == '=') fail("misplaced padding", j);
    if (kTable[c] < 0) fail("invalid symbol", j);
  }
  fail("invalid symbol", i);
}

std::string base64_decode(std::string_view encoded) {
  if (encoded.size() % 4 != 0) fail("length not a multiple of 4", encoded.size());
  std::string out;
  if (encoded.empty()) return out;
  common::reserve_large(out, encoded.size() / 4 * 3);
  out.resize(encoded.size() / 4 * 3);
  auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
  char* to = out.data();
  // Every group but the last holds four symbols and no padding.
  const std::size_t inner = encoded.size() - 4;
  for (std::size_t i = 0; i < inner; i += 4, to += 3) {
    std::uint32_t bits = kShifted[0][in[i]] | kShifted[1][in[i + 1]] | kShifted[2][in[i + 2]] | kShifted[3][in[i + 3]];
    if (bits & kInvalid) fail_inner(encoded, i);
    to[0] = static_cast<char>(bits >> 16);
    to[1] = static_cast<char>((bits >> 8) & 0xFF);
    to[2] = static_cast<char>(bits & 0xFF);
  }
  const std::size_t i = inner;
  int v[4] = {0, 0, 0, 0};
  int padding = 0;
  for (int j = 0; j < 4; ++j) {
    unsigned char c = in[i + j];
    if (c == '=') {
      // Padding only fills the last one or two symbols of the text.
      if (j < 2) fail("misplaced padding", i + j);
      ++padding;
      continue;
    }
    if (padding > 0) fail("symbol after padding", i + j);
    v[j] = kTable[c];
    if (v[j] < 0) fail("invalid symbol", i + j);
  }
  std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                       (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  if (padding == 2 && (v[1] & 0x0F)) fail("trailing bits", i + 1);
  if (padding == 1 && (v[2] & 0x03)) fail("trailing bits", i + 2);
  to[0] = static_cast<char>(bits >> 16);
  if (padding < 2) to[1] = static_cast<char>((bits >> 8) & 0xFF);
  if (padding < 1) to[2] = static_cast<char>(bits & 0xFF);
  out.resize(out.size() - static_cast<std::size_t>(padding));
  return out;
}

}  // namespace project
