// Builds ZIP archives field by field, including the malformed ones no
// zipper produces (lying sizes, bad CRCs, link or encryption bits, ZIP64
// sizes): the hostile inputs of the importer's tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_zip {

struct Entry {
  std::string name;
  std::string data;                             // uncompressed content
  bool deflate = true;
  std::optional<std::uint32_t> declared_size;   // replaces the true size
  std::optional<std::uint32_t> crc;             // replaces the true CRC-32
  std::optional<std::uint64_t> zip64_size;      // declared through a ZIP64 extra field
  std::uint16_t flags = 0;                      // bit 0: encrypted
  std::uint16_t made_by = 20;                   // high byte: creator system (3 = Unix)
  std::uint32_t external = 0;                   // external attributes
};

// The end of the archive: the classic end record, with a count that may
// lie, and a ZIP64 end record and locator before it when `zip64`.
struct Ending {
  std::optional<std::uint64_t> declared;  // replaces the true entry count
  bool zip64 = false;                      // the classic fields then say "see ZIP64"
};

inline Entry file(std::string name, std::string data) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

inline Entry directory(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.deflate = false;
  return e;
}

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string build(const std::vector<Entry>& entries, const Ending& ending = {}) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    std::string payload = e.deflate ? raw_deflate(e.data) : e.data;
    std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    std::uint32_t compressed = static_cast<std::uint32_t>(payload.size());
    std::string extra;
    if (e.zip64_size) {
      size = 0xFFFFFFFF;
      compressed = 0xFFFFFFFF;
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, *e.zip64_size);
      put64(extra, payload.size());
    }
    std::uint16_t method = e.deflate ? 8 : 0;
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, e.zip64_size ? 45 : 20);
    put16(out, e.flags);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += payload;

    put32(central, 0x02014b50);
    put16(central, e.made_by);
    put16(central, e.zip64_size ? 45 : 20);
    put16(central, e.flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
    central += extra;
  }
  std::uint64_t central_offset = out.size();
  std::uint64_t count = ending.declared.value_or(entries.size());
  out += central;
  if (ending.zip64) {
    std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, central_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  std::uint32_t classic = ending.zip64 ? 0xFFFF : static_cast<std::uint32_t>(count);
  put16(out, classic);
  put16(out, classic);
  put32(out, ending.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, ending.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central_offset));
  put16(out, 0);
  return out;
}

}  // namespace test_zip
