#include "project/zip_directory.h"

#include <algorithm>
#include <optional>

#include "project/zip_signatures.h"

namespace project::zip_directory {
namespace {

// The ZIP64 record that a locator ending at `end` points at.
std::optional<Account> zip64_account(std::string_view bytes, std::size_t end) {
  if (end < kLocatorSize) return std::nullopt;
  std::size_t locator = end - kLocatorSize;
  if (little_endian(bytes, locator, 4) != kLocatorSignature) return std::nullopt;
  std::uint64_t record = little_endian(bytes, locator + 8, 8);
  if (record > bytes.size() || bytes.size() - record < kEnd64Size) return std::nullopt;
  auto at = static_cast<std::size_t>(record);
  if (little_endian(bytes, at, 4) != kEnd64Signature) return std::nullopt;
  return Account{little_endian(bytes, at + 48, 8), little_endian(bytes, at + 40, 8),
                 std::max(little_endian(bytes, at + 24, 8), little_endian(bytes, at + 32, 8))};
}

void add(std::vector<Account>& list, const Account& account) {
  for (Account& known : list) {
    if (known.offset == account.offset) {
      // The walk of the larger size covers the smaller one's.
      known.size = std::max(known.size, account.size);
      known.declared = std::max(known.declared, account.declared);
      return;
    }
  }
  list.push_back(account);
}

}  // namespace

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::optional<std::vector<Account>> accounts(std::string_view bytes) {
  std::vector<Account> list;
  std::size_t records = 0;
  if (bytes.size() < kEndSize) return list;
  std::size_t first = bytes.size() > kEndSize + kMaxComment ? bytes.size() - kEndSize - kMaxComment : 0;
  for (std::size_t at = first; at + kEndSize <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || little_endian(bytes, at, 4) != kEndSignature) continue;
    if (++records > kMaxEndRecords) return std::nullopt;
    Account classic{little_endian(bytes, at + 16, 4), little_endian(bytes, at + 12, 4),
                    std::max(little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2))};
    auto zip64 = zip64_account(bytes, at);
    // A field at its maximum says "see the ZIP64 record" when there is one.
    bool escaped = classic.offset == 0xFFFFFFFF || classic.size == 0xFFFFFFFF || classic.declared == 0xFFFF;
    if (!zip64 || !escaped) add(list, classic);
    if (zip64) add(list, *zip64);
  }
  return list;
}

std::vector<std::string_view> record_names(std::string_view bytes, const Account& account, std::uint64_t limit) {
  std::vector<std::string_view> names;
  if (account.offset > bytes.size()) return names;
  auto at = static_cast<std::size_t>(account.offset);
  std::size_t end = at + static_cast<std::size_t>(std::min<std::uint64_t>(account.size, bytes.size() - at));
  while (names.size() <= limit && end - at >= kRecordSize && little_endian(bytes, at, 4) == kCentralSignature) {
    std::size_t name = little_endian(bytes, at + 28, 2);
    std::size_t length = kRecordSize + name + little_endian(bytes, at + 30, 2) + little_endian(bytes, at + 32, 2);
    if (length > end - at) break;
    names.push_back(bytes.substr(at + kRecordSize, name));
    at += length;
  }
  return names;
}

}  // namespace project::zip_directory
