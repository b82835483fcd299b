// The simulated display: a 16-bit RGB565 frame buffer the project draws on
// (Lua thread only), and the frames it flushes, published as immutable
// PCF2 records that any thread may take.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {

using Record = std::shared_ptr<const std::string>;  // a whole PCF2 record

class Screen {
 public:
  // Lua thread: drawing.
  bool init(int width, int height);
  void fill(int x, int y, int w, int h, std::uint16_t color);
  void flush();

  // Any thread.
  bool exists() const;
  std::pair<int, int> size() const;
  // The latest record, waiting up to `ms` for one newer than `after`.
  Record wait_newer(std::uint32_t after, int ms) const;
  Record latest() const;
  // Ends every wait (the engine is ending).
  void close();

 private:
  std::vector<std::uint16_t> pixels_;  // Lua thread only
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  int width_ = 0;   // guarded by lock_
  int height_ = 0;  // guarded by lock_
  std::uint32_t sequence_ = 0;
  Record latest_;
  bool closed_ = false;
};

// The PNG (RGB8) of a PCF2 record.
std::string png_of(const std::string& record);

// Sequence number of a record.
std::uint32_t sequence_of(const std::string& record);

std::string base64(const std::string& bytes);

}  // namespace engine
