// Builds ZIP archives in memory for the tests, and patches the sizes a
// built archive declares (to fake entries that lie about themselves).
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/random.h"

namespace test_zip {

// Entries in order; a name ending in "/" is a directory entry.
inline std::string make(const std::vector<std::pair<std::string, std::string>>& entries,
                        bool stored = false) {
  auto path = std::filesystem::temp_directory_path() / ("qs-zip-" + common::random_hex(8) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open");
  std::vector<std::unique_ptr<std::string>> keep;  // buffers live until zip_close
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    keep.push_back(std::make_unique<std::string>(content));
    zip_source_t* source = zip_source_buffer(archive, keep.back()->data(), keep.back()->size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::string bytes = common::read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Sets the uncompressed size that the central directory and the local
// header declare for the entry named `name`.
inline void declare_size(std::string& bytes, const std::string& name, std::uint32_t size) {
  const std::string central("PK\x01\x02", 4);
  const std::string local("PK\x03\x04", 4);
  for (std::size_t at = bytes.find(central); at != std::string::npos;
       at = bytes.find(central, at + 4)) {
    auto name_length = static_cast<unsigned char>(bytes[at + 28]) |
                       static_cast<unsigned char>(bytes[at + 29]) << 8;
    if (bytes.compare(at + 46, name_length, name) == 0) put_u32(bytes, at + 24, size);
  }
  for (std::size_t at = bytes.find(local); at != std::string::npos;
       at = bytes.find(local, at + 4)) {
    auto name_length = static_cast<unsigned char>(bytes[at + 26]) |
                       static_cast<unsigned char>(bytes[at + 27]) << 8;
    if (bytes.compare(at + 30, name_length, name) == 0) put_u32(bytes, at + 22, size);
  }
}

}  // namespace test_zip
