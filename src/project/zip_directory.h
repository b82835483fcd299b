// The central directory of a ZIP archive held in memory, read without the
// ZIP library: where the end records in the archive's tail say it lies,
// and the records found there, byte for byte. The reader uses it to bound
// an archive before libzip allocates for it (libzip keeps reading records
// past the count an end record declares, as long as the directory's size
// holds more) and to see stored names as they are (libzip shows a NUL in
// a name as a space). Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace project::zip_directory {

// A central record's fixed part; the name, extra field and comment follow.
inline constexpr std::uint64_t kRecordSize = 46;
// The most bytes one record can take: three 16-bit lengths past the fixed part.
inline constexpr std::uint64_t kMaxRecordBytes = kRecordSize + 3 * 65'535;

// The `width`-byte little-endian number at `at`; the caller has checked
// that the bytes are there.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width);

// One end record's account of the central directory: its classic fields,
// or those of the ZIP64 record its locator points at.
struct Account {
  std::uint64_t offset = 0;    // where the directory begins
  std::uint64_t size = 0;      // its length in bytes
  std::uint64_t declared = 0;  // the larger of the two entry counts
};

// The most end records that locate a central directory an archive may
// hold. An archive has one, and its comment may hold another (a nested
// archive's); the reader reads the directory of each one it finds, so
// their number bounds the work an archive can cause.
inline constexpr std::size_t kMaxEndRecords = 4;

// The most entries that the end records locating no directory may declare
// together: the reader allocates for each one's entries before it gives
// up on it, so this bounds that memory and time. Archives stored inside
// declare no more: one with as many entries as a classic end record can
// declare, and the small ones whose records fit in the tail beside it.
inline constexpr std::uint64_t kMaxUnlocatedClaims = 2 * 65'535;

// What the end-of-central-directory records beginning in the last 65,557
// bytes say (the reader tries each one it finds). A record gives an
// account for its classic fields and, when a ZIP64 locator comes right
// before it and points at a ZIP64 record, one for that record. With a
// locator before it, a record whose classic field holds its "see ZIP64"
// maximum gives only the ZIP64 account, or none when the locator points
// at no ZIP64 record (as that of an archive stored inside does).
//
// An account locates a directory when its offset lands on a central
// record, or when it declares an empty directory that ends where the
// record giving it begins. The other accounts are the end records of
// archives stored in this one, or made up: the reader gives up on them
// at the first record, after allocating for the entries they declare.
struct EndRecords {
  // The accounts that locate a directory, those beginning at the same
  // offset merged (largest size and count); from the first
  // kMaxEndRecords records that give one.
  std::vector<Account> located;
  // How many end records give an account that locates a directory.
  std::size_t locating = 0;
  // The entries the other accounts declare together (at most UINT64_MAX).
  std::uint64_t unlocated_claims = 0;
};

EndRecords end_records(std::string_view bytes);

// The stored names of the central records that follow one another from
// `account.offset`, each wholly within `account.size` bytes of it and
// within `bytes`, up to the first place that holds no such record; at
// most `limit` + 1 of them. The views point into `bytes`.
std::vector<std::string_view> record_names(std::string_view bytes, const Account& account, std::uint64_t limit);

}  // namespace project::zip_directory
