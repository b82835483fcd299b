/*
 * Scans the tail of an archive for end records and turns each into accounts of where the central
 * directory lies, then lists the names found in such a directory. Each account is tested against
 * the bytes: those that land on a directory are merged by offset, the others only add to a total
 * of claimed entries. Offsets and lengths come from the archive itself, so they are checked
 * against the buffer before they are used.
 */
#include "project/zip_directory.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "project/zip_signatures.h"

namespace project::zip_directory {
namespace {

// The ZIP64 record that a locator ending at `end` points at: its account
// and where it begins.
std::optional<std::pair<Account, std::uint64_t>> zip64_account(std::string_view bytes, std::size_t end) {
  if (end < kLocatorSize) return std::nullopt;
  std::size_t locator = end - kLocatorSize;
  if (little_endian(bytes, locator, 4) != kLocatorSignature) return std::nullopt;
  std::uint64_t record = little_endian(bytes, locator + 8, 8);
  // The room is found by subtraction because `record` is any 64-bit number, and adding the record
  // size to it could wrap around.
  if (record > bytes.size() || bytes.size() - record < kEnd64Size) return std::nullopt;
  auto at = static_cast<std::size_t>(record);
  if (little_endian(bytes, at, 4) != kEnd64Signature) return std::nullopt;
  Account account{little_endian(bytes, at + 48, 8), little_endian(bytes, at + 40, 8),
                  std::max(little_endian(bytes, at + 24, 8), little_endian(bytes, at + 32, 8))};
  return std::make_pair(account, record);
}

// Whether `account`, given by the record at `record`, locates a directory.
bool locates(std::string_view bytes, const Account& account, std::uint64_t record) {
  // An empty directory has no central record to find, so it is recognised by its position alone.
  if (account.size == 0 && account.declared == 0 && account.offset == record) return true;
  return bytes.size() >= 4 && account.offset <= bytes.size() - 4 &&
         little_endian(bytes, static_cast<std::size_t>(account.offset), 4) == kCentralSignature;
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

// Takes one account of the record at `record` into `out`; true when it
// locates a directory.
bool take(std::string_view bytes, const Account& account, std::uint64_t record, EndRecords& out) {
  if (!locates(bytes, account, record)) {
    // The sum stops at UINT64_MAX; if it wrapped, huge claims could end up as a small total.
    std::uint64_t room = UINT64_MAX - out.unlocated_claims;
    out.unlocated_claims += std::min(account.declared, room);
    return false;
  }
  // `out.locating` still counts only earlier records here, so both accounts of the fourth record
  // are kept. Later ones are not stored but still return true, which lets the caller see that
  // there are too many.
  if (out.locating < kMaxEndRecords) add(out.located, account);
  return true;
}

}  // namespace

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so the bytes 50 4B (hex) give 0x4B50.
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

EndRecords end_records(std::string_view bytes) {
  EndRecords out;
  if (bytes.size() < kEndSize) return out;
  std::size_t first = bytes.size() > kEndSize + kMaxComment ? bytes.size() - kEndSize - kMaxComment : 0;
  for (std::size_t at = first; at + kEndSize <= bytes.size(); ++at) {
    if (bytes[at] != 'P' || little_endian(bytes, at, 4) != kEndSignature) continue;
    Account classic{little_endian(bytes, at + 16, 4), little_endian(bytes, at + 12, 4),
                    std::max(little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2))};
    auto zip64 = zip64_account(bytes, at);
    // A field at its maximum says "see the ZIP64 record" when a locator
    // comes before it: the reader then reads that record or nothing.
    bool escaped = classic.offset == 0xFFFFFFFF || classic.size == 0xFFFFFFFF || classic.declared == 0xFFFF;
    bool locator = at >= kLocatorSize && little_endian(bytes, at - kLocatorSize, 4) == kLocatorSignature;
    bool located = false;
    // Without a locator a maximum is taken literally: a count of 0xFFFF then declares 65535
    // entries.
    if (!escaped || !locator) located = take(bytes, classic, at, out);
    // `take` stands first so that it runs even when the classic account has already located a
    // directory.
    if (zip64) located = take(bytes, zip64->first, zip64->second, out) || located;
    if (located) ++out.locating;
  }
  return out;
}

std::vector<std::string_view> record_names(std::string_view bytes, const Account& account, std::uint64_t limit) {
  std::vector<std::string_view> names;
  if (account.offset > bytes.size()) return names;
  auto at = static_cast<std::size_t>(account.offset);
  std::size_t end = at + static_cast<std::size_t>(std::min<std::uint64_t>(account.size, bytes.size() - at));
  // Going one name past `limit` lets the caller tell "exactly at the limit" from "over it". The
  // size test comes before the reads of the fixed fields, which need those bytes to be there.
  while (names.size() <= limit && end - at >= kRecordSize && little_endian(bytes, at, 4) == kCentralSignature) {
    std::size_t name = little_endian(bytes, at + 28, 2);
    std::size_t length = kRecordSize + name + little_endian(bytes, at + 30, 2) + little_endian(bytes, at + 32, 2);
    // The variable parts must fit as well. A 5-byte name with no extra field or comment makes a
    // record of 51 bytes; if only 50 are left, the walk stops without that name.
    if (length > end - at) break;
    names.push_back(bytes.substr(at + kRecordSize, name));
    at += length;
  }
  return names;
}

}  // namespace project::zip_directory
