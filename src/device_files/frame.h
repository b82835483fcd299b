// The frames of the device file-transfer link (docs/formats/device-files.md):
// the CRC, the wrapping with 0xA5 delimiters and escapes, and a stream
// decoder that cuts received bytes into frames. Plain functions and a
// value type; a Decoder has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace device_files {

inline constexpr unsigned char kDelimiter = 0xA5;
inline constexpr unsigned char kEscape = 0xA6;
// Header before the payload: 12 zero bytes, length, 0x14, 4 zero bytes,
// kind, command, status, sequence.
inline constexpr std::size_t kHeaderBytes = 29;
inline constexpr std::size_t kCrcBytes = 2;
inline constexpr std::size_t kMinFrameBytes = kHeaderBytes + kCrcBytes;
// The length field counts the payload plus these five bytes (kind,
// command, status, sequence).
inline constexpr std::uint32_t kLengthBias = 5;
inline constexpr std::uint32_t kHeaderMagic = 0x14;
inline constexpr unsigned char kFrameKind = 1;
// A frame still open after this many (escaped) bytes is noise.
inline constexpr std::size_t kMaxEscapedFrameBytes = 33000;
// Status bit of a reply telling that the command failed.
inline constexpr unsigned char kStatusFailed = 0x01;

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
std::uint16_t crc16(std::string_view bytes);

// The frame of a request (status 0) with `command`, `sequence` and
// `payload`, escaped and wrapped in delimiters, ready for the wire.
std::string frame(std::uint8_t command, std::uint16_t sequence, std::string_view payload);

// The same for any status: replies are built this way by test devices.
std::string frame(std::uint8_t command, std::uint8_t status, std::uint16_t sequence,
                  std::string_view payload);

// The wrapped form of an unescaped frame body.
std::string wrap(std::string_view body);

// A frame that passed every check of its layout and its CRC.
struct Frame {
  std::uint8_t command = 0;
  std::uint8_t status = 0;
  std::uint16_t sequence = 0;
  std::string payload;
};

// Checks an unescaped frame body: at least kMinFrameBytes, the fixed
// header fields, the length field equal to the payload length plus 5, and
// the CRC. nullopt for anything else.
std::optional<Frame> parse(std::string_view body);

// Cuts a received byte stream into unescaped frame bodies. A delimiter
// outside a frame opens one; inside a frame it closes it and opens the
// next. Bytes outside frames are dropped; a frame with a bad escape is
// dropped; a frame longer than kMaxEscapedFrameBytes is abandoned and
// decoding resumes at the next delimiter.
class Decoder {
 public:
  // Decodes `bytes`, queueing every frame body it completes.
  void feed(std::string_view bytes);

  // The oldest completed frame body, if any.
  std::optional<std::string> next();

 private:
  void finish();

  bool in_frame_ = false;
  bool escaped_ = false;  // the last byte of the open frame was kEscape
  bool broken_ = false;   // the open frame holds a bad escape
  std::size_t wire_bytes_ = 0;  // escaped size of the open frame
  std::string body_;            // unescaped bytes of the open frame
  std::deque<std::string> done_;
};

}  // namespace device_files
