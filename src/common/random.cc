/*
 * Draws bytes from OpenSSL and turns them into hex, UUID or alphanumeric text. The random values
 * all come through random_bytes, so a generator failure surfaces as common::Error from whichever
 * function asked. uuid_v4 is cut from uuid_v4_plain, and canonical_uuid leaves the format checks
 * to is_uuid_text, then just collects digits.
 */
#include "common/random.h"

#include <cctype>

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/error.h"

namespace common {

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // RAND_bytes takes its length as an int, so a count above INT_MAX is refused before the cast
  // could change it; zero skips the generator and returns an empty vector.
  if (count > 0 && (count > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
    throw Error("无法生成随机数。");
  }
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string random_hex(std::size_t count) { return hex(random_bytes(count)); }

std::string uuid_v4_plain() {
  auto bytes = random_bytes(16);
  // Byte 6 opens the third group and byte 8 the fourth: 0xff becomes 0x4f for version 4, and 0xff
  // becomes 0xbf for the variant, whose digit is thus 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hex(bytes);
}

std::string uuid_v4() {
  std::string plain = uuid_v4_plain();
  return plain.substr(0, 8) + "-" + plain.substr(8, 4) + "-" + plain.substr(12, 4) + "-" +
         plain.substr(16, 4) + "-" + plain.substr(20);
}

std::string random_alnum(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(count);
  // Rejected bytes can leave a round short, so the loop draws again; surplus bytes are dropped.
  while (out.size() < count) {
    for (unsigned char b : random_bytes(count)) {
      // 248 = 4 * 62: reject the tail so every character is equally likely.
      if (b < 248 && out.size() < count) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto all_hex = [&](std::string_view part) { return std::all_of(part.begin(), part.end(), hex); };
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text = text.substr(9);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (!is_uuid_text(text)) return std::nullopt;
  std::string digits;
  // The prefix must go first, because the d in "uuid" would pass isxdigit and be taken as a digit;
  // braces and hyphens drop out by themselves.
  for (char c : text.substr(text.starts_with("urn:uuid:") ? 9 : 0)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
         digits.substr(16, 4) + '-' + digits.substr(20);
}

}  // namespace common
