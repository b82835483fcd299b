/*
 * Builds and recognises WDX frames, with one CRC routine behind both directions. `parse_frame`
 * demands that the bytes be exactly one frame, while `take_frames` searches a growing buffer and
 * finds its way back after noise; both apply the same header, LEN and CRC tests. The length must
 * be checked before `crc_matches` runs, since that indexes without testing.
 */
#include "wdx/protocol.h"

#include <algorithm>

#include <array>

#include "common/error.h"

namespace wdx::protocol {
namespace {

// Entry i is what eight shift steps, lowest bit first, make of the value i. With it the CRC needs
// one lookup per byte instead of eight steps.
constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();
static_assert(kTable[1] == 0xC0C1 && kTable[255] == 0x4040, "the published CRC16-MODBUS table");

// LEN of a buffer that starts with the header, or 0 when `bytes` holds
// fewer than the 5 bytes up to LEN.
std::size_t declared_len(std::span<const unsigned char> bytes) {
  if (bytes.size() < 5) return 0;
  return static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
}

bool has_header(std::span<const unsigned char> bytes) {
  return bytes.size() >= 2 && bytes[0] == kHeader0 && bytes[1] == kHeader1;
}

// The CRC of the LEN bytes after the header equals the two bytes behind
// them, low byte first. `frame` holds exactly LEN + 7 bytes.
bool crc_matches(std::span<const unsigned char> frame) {
  // For a frame of 9 bytes LEN is 2: the body is bytes 5 and 6, the CRC bytes 7 and 8.
  auto body = frame.subspan(5, frame.size() - kOverhead);
  std::uint16_t crc = crc16_modbus(body);
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const unsigned char> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char byte : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ byte) & 0xFF]);
  return crc;
}

Bytes build_frame(unsigned char command, std::span<const unsigned char> payload, unsigned char version) {
  if (payload.size() > kMaxPayload) throw common::Error("WDX 帧载荷不能超过 1024 字节。");
  // CMD counts too, so an empty payload gives 1 and the largest gives 1025, stored as 04 01.
  std::size_t len = payload.size() + 1;
  Bytes frame(6 + payload.size() + 2);
  frame[0] = kHeader0;
  frame[1] = kHeader1;
  frame[2] = version;
  frame[3] = static_cast<unsigned char>(len >> 8);
  frame[4] = static_cast<unsigned char>(len & 0xFF);
  frame[5] = command;
  std::copy(payload.begin(), payload.end(), frame.begin() + 6);
  // Cuts the two CRC bytes off again so that the CRC runs over CMD and payload alone. The capacity
  // stays, so the appends below need no new allocation.
  frame.resize(6 + payload.size());
  std::uint16_t crc = crc16_modbus(std::span(frame).subspan(5));
  frame.push_back(static_cast<unsigned char>(crc & 0xFF));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
  return frame;
}

std::optional<Frame> parse_frame(std::span<const unsigned char> bytes) {
  if (!has_header(bytes)) return std::nullopt;
  std::size_t len = declared_len(bytes);
  // Fewer than 5 bytes give LEN 0 and fail here, before CMD or the CRC is read.
  if (len < 1 || len > kMaxLen || bytes.size() != len + kOverhead) return std::nullopt;
  if (!crc_matches(bytes)) return std::nullopt;
  return Frame{bytes[2], bytes[5], Bytes(bytes.begin() + 6, bytes.end() - 2)};
}

bool is_valid_v1(std::span<const unsigned char> bytes) {
  auto frame = parse_frame(bytes);
  return frame && frame->version == kVersion;
}

std::vector<Bytes> take_frames(Bytes& buffer) {
  std::vector<Bytes> frames;
  // A view into `buffer`, which must stay unchanged until the erase at the end; frames are copied
  // out before that.
  std::span<const unsigned char> rest(buffer);
  while (rest.size() >= 5) {
    std::size_t len = declared_len(rest);
    if (has_header(rest) && len >= 1 && len <= kMaxLen) {
      if (rest.size() < len + kOverhead) break;  // the rest has not arrived yet
      auto frame = rest.first(len + kOverhead);
      if (crc_matches(frame)) {
        frames.emplace_back(frame.begin(), frame.end());
        rest = rest.subspan(frame.size());
        continue;
      }
    }
    // Moves on by one byte, not by the claimed length, because a real frame may begin inside a
    // false one.
    rest = rest.subspan(1);
  }
  buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(rest.size()));
  return frames;
}

}  // namespace wdx::protocol
