// A small ZIP writer whose output depends only on the entries given: every
// entry is deflated at zlib's default level and stamped with the fixed DOS
// time 1980-01-01 00:00, no extra fields, no comment, made-by MS-DOS with
// external attributes 0 (no Unix permissions). Equal input, equal bytes.
//
// Used for generated archives (a single Lua file wrapped as a project, SD
// exports, drafts). Archives are held in memory and stay below 4 GiB, so
// there is no ZIP64. Not thread-safe; one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace project {

class ZipWriter {
 public:
  ZipWriter() = default;

  // Appends a file entry named `name` (UTF-8, "/" separated; flagged as
  // UTF-8 when not plain ASCII). Entries keep the order of the calls.
  // Throws common::Error when the archive would exceed the classic limits
  // (4 GiB, 65,535 entries) or deflate fails.
  void add(std::string_view name, std::string_view bytes);

  // The whole archive: local entries, central directory, end record. The
  // writer is empty afterwards.
  std::string finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // of the local header within out_
    std::uint16_t flags = 0;
  };

  std::string out_;             // local headers and data written so far
  std::vector<Entry> entries_;  // one per add(), in order
};

}  // namespace project
