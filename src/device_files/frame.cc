/*
 * Builds request and reply frames for the serial link and recovers them from received bytes.
 * Outgoing data gets its header and CRC first and is escaped last; incoming bytes take the reverse
 * path, with Decoder removing delimiters and escapes and parse then checking the body. The CRC
 * therefore covers unescaped bytes on both sides. Decoder keeps its state between feed calls, so a
 * frame may arrive in pieces.
 */
#include "device_files/frame.h"

#include <array>

namespace device_files {
namespace {

// Entry i is the CRC of the single byte i, worked out low bit first. For i = 128, seven shifts
// leave 1 and the eighth gives 0xA001.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down because the value is little-endian. The cast stops a char of
  // 0x80 or above from being sign-extended over the other bytes.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
  return crc;
}

std::string frame(std::uint8_t command, std::uint16_t sequence, std::string_view payload) {
  return frame(command, 0, sequence, payload);
}

std::string frame(std::uint8_t command, std::uint8_t status, std::uint16_t sequence, std::string_view payload) {
  std::string body(12, '\0');
  body.reserve(kMinFrameBytes + payload.size());
  // A 3-byte payload gives a length field of 8 and a body of 34 bytes before wrapping.
  put_u32(body, static_cast<std::uint32_t>(payload.size()) + kLengthBias);
  put_u32(body, kHeaderMagic);
  put_u32(body, 0);
  body.push_back(static_cast<char>(kFrameKind));
  body.push_back(static_cast<char>(command));
  body.push_back(static_cast<char>(status));
  put_u16(body, sequence);
  body.append(payload);
  put_u16(body, crc16(body));
  return wrap(body);
}

std::string wrap(std::string_view body) {
  std::string out;
  // The reserve is only an estimate: a body full of delimiter or escape bytes doubles in size, and
  // the string then grows.
  out.reserve(body.size() + body.size() / 64 + 4);
  out.push_back(static_cast<char>(kDelimiter));
  for (char c : body) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == kDelimiter) {
      out += "\xA6\x01";
    } else if (byte == kEscape) {
      out += "\xA6\x02";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(kDelimiter));
  return out;
}

std::optional<Frame> parse(std::string_view body) {
  // Must come first: it keeps the subtraction below from wrapping around and the fixed offsets
  // within the body.
  if (body.size() < kMinFrameBytes) return std::nullopt;
  const std::size_t payload_size = body.size() - kMinFrameBytes;
  if (get_u32(body, 16) != kHeaderMagic) return std::nullopt;
  if (static_cast<unsigned char>(body[24]) != kFrameKind) return std::nullopt;
  if (get_u32(body, 12) != payload_size + kLengthBias) return std::nullopt;
  const std::size_t crc_at = body.size() - kCrcBytes;
  if (get_u16(body, crc_at) != crc16(body.substr(0, crc_at))) return std::nullopt;
  Frame frame;
  frame.command = static_cast<std::uint8_t>(body[25]);
  frame.status = static_cast<std::uint8_t>(body[26]);
  frame.sequence = get_u16(body, 27);
  frame.payload = std::string(body.substr(kHeaderBytes, payload_size));
  return frame;
}

void Decoder::feed(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == kDelimiter) {
      // One delimiter can both end a frame and start the next, so A5 x A5 y A5 yields x and y.
      // Doubled delimiters give an empty body, which finish drops.
      if (in_frame_) finish();
      in_frame_ = true;
      escaped_ = broken_ = false;
      wire_bytes_ = 0;
      body_.clear();
      continue;
    }
    if (!in_frame_) continue;
    if (++wire_bytes_ > kMaxEscapedFrameBytes) {
      // Leaving the frame makes the next delimiter open a new one without queueing the abandoned
      // bytes.
      in_frame_ = false;
      body_.clear();
      continue;
    }
    if (broken_) continue;
    if (escaped_) {
      escaped_ = false;
      if (byte == 0x01) {
        body_.push_back(static_cast<char>(kDelimiter));
      } else if (byte == 0x02) {
        body_.push_back(static_cast<char>(kEscape));
      } else {
        broken_ = true;
      }
    } else if (byte == kEscape) {
      escaped_ = true;
    } else {
      body_.push_back(c);
    }
  }
}

void Decoder::finish() {
  // An escape with nothing after it is as bad as one with a wrong byte.
  if (!broken_ && !escaped_ && !body_.empty()) done_.push_back(std::move(body_));
  // Also brings the string back to a known empty state after the move.
  body_.clear();
}

std::optional<std::string> Decoder::next() {
  if (done_.empty()) return std::nullopt;
  std::string body = std::move(done_.front());
  done_.pop_front();
  return body;
}

}  // namespace device_files
