// Read access to a ZIP archive held in memory, over libzip, for the
// importer and designer flash preparation. The archive bytes must outlive
// the reader. Not
// thread-safe; one owner at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace project {

class ZipReader {
 public:
  // What an archive may hold, checked on the bytes before libzip reads
  // its central directory (and allocates for it).
  struct Limits {
    // More entries than `max_entries` fail with `too_many`: declared by
    // the end records that locate a central directory together (ZIP64
    // ones too), counted in the directories they locate together, or a
    // directory longer than that many records can be. End records of
    // archives stored inside do not count. More end records locating a
    // directory than an archive holds, or other end records declaring
    // more entries than archives stored inside do, fail as no archive
    // (below), with what was found as cause.
    std::uint64_t max_entries = 0;
    std::string_view too_many;
    // A stored name holding a NUL byte fails with `bad_name`.
    std::string_view bad_name;
  };

  // Opens `bytes` within `limits`; else throws common::Error
  // "请选择有效的 Quelor 源码 ZIP。" with the reader's description as cause.
  ZipReader(std::string_view bytes, const Limits& limits);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t entry_count() const { return count_; }

  struct Entry {
    std::string name;            // as stored (CP437 names converted to UTF-8)
    std::string raw_name;        // the stored bytes, unconverted (no NUL: refused on opening)
    bool control_bytes = false;  // the stored name holds a byte below 0x20 or 0x7F
    std::uint64_t size = 0;      // declared uncompressed size
    bool encrypted = false;
    bool symlink = false;        // made on Unix with a link mode
  };

  // The central-directory facts of entry `index`; throws common::Error
  // with the reader's description.
  Entry entry(std::uint64_t index) const;

  // The content of entry `index`, at most `limit` bytes: a declared size
  // above `limit` gives "工程文件过大。"; at most declared size + 1 bytes
  // are inflated, and a count other than the declared size gives
  // "工程 ZIP 内容损坏。". CRC mismatches and other read errors carry the
  // reader's own description.
  std::string read(std::uint64_t index, std::uint64_t limit) const;

  // The same into `buffer`, which only grows (bytes past the content are
  // left as they are): one buffer serves entry after entry without being
  // allocated and filled again. The view lasts until `buffer` changes.
  std::string_view read_into(std::uint64_t index, std::uint64_t limit, std::string& buffer) const;

  // Opens entry `index` without reading it (its local header and method
  // are checked); throws common::Error with the reader's description.
  void check_opens(std::uint64_t index) const;

  // The index of the first entry whose stored name is exactly `raw_name`;
  // throws common::Error (the reader's not-found description) when none.
  std::uint64_t find(const std::string& raw_name) const;

  // Whether any central-directory record sets general-purpose flag bit 3
  // (sizes in a data descriptor after the data), which libzip does not
  // report. A central directory this scan cannot walk counts as yes.
  bool any_data_descriptor() const;

 private:
  std::string_view bytes_;
  zip* archive_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace project
