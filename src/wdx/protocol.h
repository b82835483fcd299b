// WDX v1 frames: the CRC, building one frame, reading one frame back and
// picking frames out of a received byte stream.
//
//   frame := AA 55 VER LEN(u16 BE) CMD PAYLOAD CRC(u16 LE)
//   LEN   := 1 + |PAYLOAD|, 1..1025 (the CMD byte counts)
//   CRC   := crc16_modbus(CMD PAYLOAD), low byte first
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wdx {

using Bytes = std::vector<unsigned char>;

namespace protocol {

inline constexpr unsigned char kHeader0 = 0xAA;
inline constexpr unsigned char kHeader1 = 0x55;
inline constexpr unsigned char kVersion = 0x01;
inline constexpr std::size_t kMaxPayload = 1024;
inline constexpr std::size_t kMaxLen = kMaxPayload + 1;  // LEN counts CMD
// Header (2), VER, LEN (2) before CMD; the CRC (2) after the payload.
inline constexpr std::size_t kOverhead = 7;
inline constexpr std::size_t kMaxFrame = kMaxLen + kOverhead;
static_assert(kMaxFrame == 1032);

// CRC16-MODBUS: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
std::uint16_t crc16_modbus(std::span<const unsigned char> bytes);

// One frame around `payload`. Throws common::Error when the payload is
// longer than kMaxPayload. `version` other than 1 only for tests and
// stand-ins that must send what a v1 peer refuses.
Bytes build_frame(unsigned char command, std::span<const unsigned char> payload,
                  unsigned char version = kVersion);

struct Frame {
  unsigned char version = 0;
  unsigned char command = 0;
  Bytes payload;
};

// `bytes` read as exactly one frame: the header, LEN 1..1025, a total of
// LEN + 7 bytes and a matching CRC. VER is reported, not checked.
std::optional<Frame> parse_frame(std::span<const unsigned char> bytes);

// True when `bytes` are exactly one frame with VER 1.
bool is_valid_v1(std::span<const unsigned char> bytes);

// Removes the complete frames at the front of `buffer` and returns them
// whole, in order. A byte that cannot start a frame (no header, LEN 0 or
// above 1025, CRC mismatch) is dropped and the scan goes on from the next
// one. What may still become a frame stays in `buffer`: a frame whose
// bytes have not all arrived, or fewer than the 5 bytes up to LEN. VER is
// not checked.
std::vector<Bytes> take_frames(Bytes& buffer);

// The WDX v1 protocol description for host and screen developers
// (Markdown, Chinese), compiled into the program.
std::string_view markdown();

}  // namespace protocol
}  // namespace wdx
