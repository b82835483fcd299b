/*
 * Assembles a ZIP archive in one growing string. Each add() appends a local header and the
 * deflated data and keeps the facts needed later in an Entry; finish() replays those entries as
 * the central directory and closes with the end record. Offsets are plain positions in that
 * string, so nothing may be inserted ahead of data already written. Sizes are checked before they
 * are narrowed to the format's 16-bit and 32-bit fields.
 */
#include "project/zip_writer.h"

#include <zlib.h>

#include <limits>

#include "common/error.h"
#include "project/zip_signatures.h"

namespace project {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint16_t kVersion = 20;        // 2.0: deflate; high byte 0 = MS-DOS
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::uint16_t kDosTime = 0;         // 00:00:00
// Years since 1980 start at bit 9, the month at bit 5, the day at bit 0: 0 << 9 | 1 << 5 | 1 =
// 0x21.
constexpr std::uint16_t kDosDate = 0x0021;    // 1980-01-01
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Least significant byte first, as ZIP requires: 0x04034b50 goes out as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

[[noreturn]] void too_large() { throw common::Error("ZIP 归档过大。"); }

// Raw deflate (no zlib header) at the default level, appended to `out`.
void deflate_into(std::string& out, std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw common::Error("无法压缩 ZIP 条目。");
  }
  std::size_t start = out.size();
  // Room for the worst case, so that the single Z_FINISH call can reach the end of the stream; the
  // surplus is cut off at the end.
  out.resize(start + deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  z.avail_out = static_cast<uInt>(out.size() - start);
  int rc = deflate(&z, Z_FINISH);
  std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw common::Error("无法压缩 ZIP 条目。");
  out.resize(start + written);
}

}  // namespace

void ZipWriter::add(std::string_view name, std::string_view bytes) {
  // The count is tested before the push: the 65,535th entry still goes in, the next is refused.
  // These bounds also keep the casts below lossless.
  if (entries_.size() >= 0xFFFF || name.size() > 0xFFFF || bytes.size() > kMax32 ||
      out_.size() > kMax32) {
    too_large();
  }
  Entry entry;
  entry.name = std::string(name);
  entry.size = static_cast<std::uint32_t>(bytes.size());
  entry.offset = static_cast<std::uint32_t>(out_.size());
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) entry.flags = kUtf8Flag;
  }

  std::size_t header = out_.size();
  put32(out_, kLocalSignature);
  put16(out_, kVersion);
  put16(out_, entry.flags);
  put16(out_, kDeflate);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  std::size_t crc_at = out_.size();
  put32(out_, 0);  // crc, compressed size and size follow once known
  put32(out_, 0);
  put32(out_, 0);
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);  // no extra field
  out_.append(name);

  std::size_t data = out_.size();
  deflate_into(out_, bytes);
  std::uint64_t compressed = out_.size() - data;
  // Incompressible input can come out larger than it went in, so the result needs its own check.
  // Cutting back to `header` keeps out_ in step with entries_.
  if (compressed > kMax32 || out_.size() > kMax32) {
    out_.resize(header);
    too_large();
  }
  entry.compressed_size = static_cast<std::uint32_t>(compressed);

  std::string sizes;
  put32(sizes, entry.crc);
  put32(sizes, entry.compressed_size);
  put32(sizes, entry.size);
  // Twelve bytes replace the twelve placeholder bytes, so the data behind them does not shift.
  out_.replace(crc_at, sizes.size(), sizes);
  entries_.push_back(std::move(entry));
}

std::string ZipWriter::finish() {
  // Taken before the directory is appended: it starts where the last entry's data ends.
  std::uint64_t directory_offset = out_.size();
  std::string out = std::move(out_);
  for (const Entry& e : entries_) {
    put32(out, kCentralSignature);
    put16(out, kVersion);  // made by: MS-DOS, so external attributes mean no permissions
    put16(out, kVersion);
    put16(out, e.flags);
    put16(out, kDeflate);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, e.crc);
    put32(out, e.compressed_size);
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, e.offset);
    out.append(e.name);
  }
  std::uint64_t directory_size = out.size() - directory_offset;
  if (directory_offset > kMax32 || directory_size > kMax32) too_large();
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries_.size()));
  put16(out, static_cast<std::uint16_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(directory_size));
  put32(out, static_cast<std::uint32_t>(directory_offset));
  put16(out, 0);  // comment length
  // A moved-from string has unspecified content; clearing it makes the next archive's offsets
  // start at 0.
  out_.clear();
  entries_.clear();
  return out;
}

}  // namespace project
