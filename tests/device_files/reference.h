// A second, deliberately plain implementation of the link's frames for the
// tests: a bitwise CRC, byte-by-byte escaping and a decoder of the host's
// request stream. It shares no code with src/device_files, so the two
// agreeing means something.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

inline std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      const bool low = crc & 1;
      crc >>= 1;
      if (low) crc ^= 0xA001;
    }
  }
  return crc;
}

inline void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string body(std::uint8_t command, std::uint8_t status, std::uint16_t sequence, std::string_view payload) {
  std::string out(12, '\0');
  put(out, payload.size() + 5, 4);
  put(out, 20, 4);
  put(out, 0, 4);
  put(out, 1, 1);
  put(out, command, 1);
  put(out, status, 1);
  put(out, sequence, 2);
  out.append(payload);
  put(out, crc16(out), 2);
  return out;
}

inline std::string escape(std::string_view body) {
  std::string out = "\xA5";
  for (unsigned char byte : body) {
    if (byte == 0xA5) {
      out += '\xA6';
      out += '\x01';
    } else if (byte == 0xA6) {
      out += '\xA6';
      out += '\x02';
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "\xA5";
}

inline std::string wire(std::uint8_t command, std::uint8_t status, std::uint16_t sequence, std::string_view payload) {
  return escape(body(command, status, sequence, payload));
}

struct Request {
  std::uint8_t command = 0;
  std::uint16_t sequence = 0;
  std::string payload;
  std::size_t wire_bytes = 0;  // escaped size including both delimiters
};

inline std::uint64_t get(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Pulls every complete request out of `stream` (what the host wrote so
// far), leaving an unfinished one in place. A request that fails a check
// is a test failure: the host must only ever send well-formed frames.
inline std::vector<Request> take_requests(std::string& stream, std::string& problem) {
  std::vector<Request> out;
  for (;;) {
    const auto open = stream.find('\xA5');
    if (open == std::string::npos) {
      stream.clear();
      return out;
    }
    const auto close = stream.find('\xA5', open + 1);
    if (close == std::string::npos) {
      stream.erase(0, open);
      return out;
    }
    std::string raw = stream.substr(open + 1, close - open - 1);
    stream.erase(0, close + 1);
    std::string plain;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\xA6') {
        plain += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == 1 || raw[i + 1] == 2)) {
        plain += raw[i + 1] == 1 ? '\xA5' : '\xA6';
        ++i;
      } else {
        problem = "bad escape in a request";
        return out;
      }
    }
    if (plain.size() < 31 || get(plain, 12, 4) != plain.size() - 26 || get(plain, 16, 4) != 20 || plain[24] != 1 ||
        plain[26] != 0 || get(plain, plain.size() - 2, 2) != crc16(std::string_view(plain).substr(0, plain.size() - 2))) {
      problem = "malformed request";
      return out;
    }
    out.push_back({static_cast<std::uint8_t>(plain[25]), static_cast<std::uint16_t>(get(plain, 27, 2)),
                   plain.substr(29, plain.size() - 31), raw.size() + 2});
  }
}

}  // namespace reference
