/*
 * Holds a 16-bit pixel buffer, turns it into numbered frame records and converts those to PNG or
 * base64 text. Drawing touches the buffer without a lock; a flush serialises it into a new string
 * and swaps that in as the latest record under the lock, waking waiters. Readers share the
 * finished string and never see the buffer. A successful init must come first, since until then
 * fills and flushes do nothing.
 */
#include "screen.h"

#include <zlib.h>

#include <chrono>

namespace engine {
namespace {

constexpr std::size_t kMaxPixelBytes = 2'097'152;

void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The length field counts only the data, while the CRC covers type and data together, as PNG
// requires.
void chunk(std::string& out, const char* type, const std::string& data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32_be(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// A refused size returns before anything changes, so an earlier screen stays usable. 1024 by 1024
// needs exactly 2,097,152 bytes and passes; one more row is refused.
bool Screen::init(int width, int height) {
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
      static_cast<std::size_t>(width) * height * 2 > kMaxPixelBytes) {
    return false;
  }
  pixels_.assign(static_cast<std::size_t>(width) * height, 0);
  std::lock_guard guard(lock_);
  width_ = width;
  height_ = height;
  return true;
}

void Screen::fill(int x, int y, int w, int h, std::uint16_t color) {
  auto [width, height] = size();
  // Clipping keeps the index inside the buffer: on a screen 100 wide, x = -5 with w = 10 paints
  // columns 0 to 4.
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) pixels_[static_cast<std::size_t>(row) * width + col] = color;
  }
}

void Screen::flush() {
  auto [width, height] = size();
  if (width == 0) return;
  std::uint32_t length = static_cast<std::uint32_t>(width) * height * 2;
  auto record = std::make_shared<std::string>();
  record->reserve(19 + length);
  record->append("PCF2");
  std::uint32_t sequence;
  {
    // The lock is dropped again before the pixels are copied, so readers don't wait for
    // serialisation.
    std::lock_guard guard(lock_);
    sequence = ++sequence_;
  }
  auto put = [&record](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) record->push_back(static_cast<char>(v >> (8 * i)));
  };
  put(sequence, 4);
  put(static_cast<std::uint32_t>(width), 2);
  put(static_cast<std::uint32_t>(height), 2);
  put(1, 1);
  put(static_cast<std::uint32_t>(width) * 2, 2);
  put(length, 4);
  for (std::uint16_t p : pixels_) put(p, 2);
  std::lock_guard guard(lock_);
  latest_ = std::move(record);
  changed_.notify_all();
}

bool Screen::exists() const {
  std::lock_guard guard(lock_);
  return width_ != 0;
}

std::pair<int, int> Screen::size() const {
  std::lock_guard guard(lock_);
  return {width_, height_};
}

Record Screen::wait_newer(std::uint32_t after, int ms) const {
  std::unique_lock guard(lock_);
  // Testing for a different number, not a larger one, keeps this working when the counter wraps.
  // On timeout or after close the result may be null or the record already seen.
  changed_.wait_for(guard, std::chrono::milliseconds(ms),
                    [&] { return closed_ || (latest_ && sequence_of(*latest_) != after); });
  return latest_;
}

Record Screen::latest() const {
  std::lock_guard guard(lock_);
  return latest_;
}

void Screen::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  changed_.notify_all();
}

std::uint32_t sequence_of(const std::string& record) {
  // The unsigned cast stops bytes from 0x80 up being sign-extended into the higher ones.
  auto b = [&record](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(record[i])); };
  return b(4) | b(5) << 8 | b(6) << 16 | b(7) << 24;
}

std::string png_of(const std::string& record) {
  auto u16 = [&record](int i) {
    return static_cast<int>(static_cast<unsigned char>(record[i]) | static_cast<unsigned char>(record[i + 1]) << 8);
  };
  int width = u16(8), height = u16(10);
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int row = 0; row < height; ++row) {
    raw.push_back(0);
    for (int col = 0; col < width; ++col) {
      // Pixels start at byte 19, after the 4-byte magic and 15 bytes of fields written by flush.
      int p = u16(19 + (row * width + col) * 2);
      int r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
      // Adding the top bits makes full intensity reach 255: 31 gives 248 + 7, and green 63 gives
      // 252 + 3.
      raw.push_back(static_cast<char>(r * 8 + r / 4));
      raw.push_back(static_cast<char>(g * 4 + g / 16));
      raw.push_back(static_cast<char>(b * 8 + b / 4));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32_be(ihdr, static_cast<std::uint32_t>(width));
  put_u32_be(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One or two bytes are left over; "M" becomes "TQ==".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace engine
