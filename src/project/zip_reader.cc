#include "project/zip_reader.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/buffers.h"
#include "common/error.h"
#include "project/zip_directory.h"
#include "project/zip_signatures.h"

namespace project {
namespace {

constexpr char kNotAZip[] = "请选择有效的 Quelor 源码 ZIP。";
constexpr char kTooLarge[] = "工程文件过大。";
constexpr char kCorrupt[] = "工程 ZIP 内容损坏。";

// Unix file type bits of a symbolic link in the upper half of the
// external attributes.
constexpr std::uint32_t kLinkMode = 0xA000;

std::string describe(zip_error_t* error) { return zip_error_strerror(error); }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

using zip_directory::little_endian;

// The offset of the end record libzip reads: the last one whose comment
// reaches exactly to the end of the bytes, else the last one found.
std::optional<std::size_t> end_record(std::string_view bytes) {
  if (bytes.size() < kEndSize) return std::nullopt;
  std::size_t first = bytes.size() > kEndSize + kMaxComment ? bytes.size() - kEndSize - kMaxComment : 0;
  std::optional<std::size_t> found;
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > first;) {
    if (bytes[at] != 'P' || little_endian(bytes, at, 4) != kEndSignature) continue;
    if (at + kEndSize + little_endian(bytes, at + 20, 2) == bytes.size()) return at;
    if (!found) found = at;
  }
  return found;
}

// Where the central directory begins and how many records it holds,
// through the ZIP64 record when the classic fields overflow.
std::optional<std::pair<std::uint64_t, std::uint64_t>> central_directory(std::string_view bytes) {
  auto end = end_record(bytes);
  if (!end) return std::nullopt;
  std::uint64_t count = little_endian(bytes, *end + 10, 2);
  std::uint64_t offset = little_endian(bytes, *end + 16, 4);
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    if (*end < kLocatorSize) return std::nullopt;
    std::size_t locator = *end - kLocatorSize;
    if (little_endian(bytes, locator, 4) != kLocatorSignature) return std::nullopt;
    std::uint64_t record = little_endian(bytes, locator + 8, 8);
    if (record > bytes.size() || bytes.size() - record < kEnd64Size) return std::nullopt;
    auto at = static_cast<std::size_t>(record);
    if (little_endian(bytes, at, 4) != kEnd64Signature) return std::nullopt;
    count = little_endian(bytes, at + 32, 8);
    offset = little_endian(bytes, at + 48, 8);
  }
  return std::make_pair(offset, count);
}

constexpr std::uint64_t kDataDescriptorFlag = 0x0008;

[[noreturn]] void refuse(std::string reason) {
  throw common::Error(kNotAZip, std::vector<std::string>{std::move(reason)});
}

// Refuses, before libzip reads a central directory, an archive beyond
// `limits` by any end record's account or by their sum: libzip tries
// every end record it finds, and reads records past a declared count
// while the directory's size holds more. Only records that locate a
// directory count towards the entries (archives stored in a project
// carry end records of their own); an archive with more such records
// than an honest one holds is no archive, and neither is one whose other
// records declare more entries than archives stored inside do: libzip
// allocates for them before it gives up on them.
void admit(std::string_view bytes, const ZipReader::Limits& limits) {
  zip_directory::EndRecords ends = zip_directory::end_records(bytes);
  if (ends.locating > zip_directory::kMaxEndRecords) {
    refuse(fmt::format("{} end records locate a central directory", ends.locating));
  }
  if (ends.unlocated_claims > zip_directory::kMaxUnlocatedClaims) {
    refuse(fmt::format("end records that locate no central directory declare {} entries (at most {})",
                       ends.unlocated_claims, zip_directory::kMaxUnlocatedClaims));
  }
  std::uint64_t declared = 0;
  std::uint64_t counted = 0;
  for (const zip_directory::Account& account : ends.located) {
    declared += std::min(account.declared, limits.max_entries + 1);
    if (declared > limits.max_entries || account.size > limits.max_entries * zip_directory::kMaxRecordBytes) {
      throw common::Error(std::string(limits.too_many));
    }
    auto names = zip_directory::record_names(bytes, account, limits.max_entries - counted);
    counted += names.size();
    if (counted > limits.max_entries) throw common::Error(std::string(limits.too_many));
    for (std::string_view name : names) {
      if (name.find('\0') != std::string_view::npos) throw common::Error(std::string(limits.bad_name));
    }
  }
}

}  // namespace

ZipReader::ZipReader(std::string_view bytes, const Limits& limits) : bytes_(bytes) {
  admit(bytes, limits);
  zip_error_t error;
  zip_error_init(&error);
  if (bytes.empty()) {
    // libzip opens an empty source as an empty archive; an upload without
    // an end record is no archive at all.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    std::string reason = describe(&error);
    zip_error_fini(&error);
    throw common::Error(kNotAZip, std::vector<std::string>{reason});
  }
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string reason = describe(&error);
    zip_error_fini(&error);
    throw common::Error(kNotAZip, std::vector<std::string>{reason});
  }
  archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive_ == nullptr) {
    std::string reason = describe(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    throw common::Error(kNotAZip, std::vector<std::string>{reason});
  }
  zip_error_fini(&error);
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  count_ = n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

ZipReader::Entry ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
    throw common::Error(zip_strerror(archive_));
  }
  Entry entry;
  entry.name = st.name;
  // The conversion from CP437 turns control bytes into visible symbols;
  // the archive that is kept, and whoever reads it later, has the bytes.
  const char* raw = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) throw common::Error(zip_strerror(archive_));
  entry.raw_name = raw;
  for (const char* c = raw; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) entry.control_bytes = true;
  }
  entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) {
    throw common::Error(zip_strerror(archive_));
  }
  entry.symlink =
      opsys == ZIP_OPSYS_UNIX && attributes != 0 && ((attributes >> 16) & kLinkMode) == kLinkMode;
  return entry;
}

std::string ZipReader::read(std::uint64_t index, std::uint64_t limit) const {
  std::string out;
  out.resize(read_into(index, limit, out).size());
  return out;
}

std::string_view ZipReader::read_into(std::uint64_t index, std::uint64_t limit, std::string& buffer) const {
  Entry facts = entry(index);
  if (facts.size > limit) throw common::Error(kTooLarge);
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) throw common::Error(zip_strerror(archive_));

  // One byte past the declared size is enough to prove a lying size, and
  // reading to the end of the stream is what makes the CRC get checked.
  std::uint64_t want = facts.size + 1;
  if (buffer.size() < want) {
    common::reserve_large(buffer, static_cast<std::size_t>(want));
    buffer.resize(static_cast<std::size_t>(want));
  }
  std::uint64_t got = 0;
  while (got < want) {
    zip_int64_t n = zip_fread(file.get(), buffer.data() + got, want - got);
    if (n < 0) {
      zip_error_t* error = zip_file_get_error(file.get());
      // A stream that ends short of its declared size shows up as an
      // inconsistency at its end: the same fault as a long one.
      if (zip_error_code_zip(error) == ZIP_ER_INCONS && got != facts.size) {
        throw common::Error(kCorrupt);
      }
      throw common::Error(describe(error));
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got != facts.size) throw common::Error(kCorrupt);
  return std::string_view(buffer.data(), static_cast<std::size_t>(got));
}

void ZipReader::check_opens(std::uint64_t index) const {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) throw common::Error(zip_strerror(archive_));
}

std::uint64_t ZipReader::find(const std::string& raw_name) const {
  zip_int64_t index = zip_name_locate(archive_, raw_name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw common::Error(zip_strerror(archive_));
  return static_cast<std::uint64_t>(index);
}

bool ZipReader::any_data_descriptor() const {
  auto directory = central_directory(bytes_);
  if (!directory) return true;
  auto [offset, count] = *directory;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset > bytes_.size() || bytes_.size() - offset < zip_directory::kRecordSize) return true;
    auto at = static_cast<std::size_t>(offset);
    if (little_endian(bytes_, at, 4) != kCentralSignature) return true;
    if (little_endian(bytes_, at + 8, 2) & kDataDescriptorFlag) return true;
    offset += zip_directory::kRecordSize + little_endian(bytes_, at + 28, 2) + little_endian(bytes_, at + 30, 2) +
              little_endian(bytes_, at + 32, 2);
  }
  return false;
}

}  // namespace project
