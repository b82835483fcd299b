// Read access to a ZIP archive held in memory, over libzip. Internal to
// the importer. The archive bytes must outlive the reader. Not
// thread-safe; one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct zip;

namespace project {

// The largest entry count that any end-of-central-directory record in the
// last 65,557 bytes of `bytes` declares (through its ZIP64 record when it
// has one); 0 when there is none. Cheap: it reads no central directory, so
// a count can be refused before the reader allocates for it.
std::uint64_t declared_entries(std::string_view bytes);

class ZipReader {
 public:
  // Opens `bytes`; throws common::Error "请选择有效的 Quelor 源码 ZIP。"
  // with the reader's description as cause.
  explicit ZipReader(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t entry_count() const { return count_; }

  struct Entry {
    std::string name;            // as stored (CP437 names converted to UTF-8)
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

 private:
  zip* archive_ = nullptr;
  std::uint64_t count_ = 0;
};

}  // namespace project
