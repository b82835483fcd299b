// Upload throughput to a simulated device: one file through a real session
// on the lab's pseudo-terminal, whose device paces bytes at the configured
// line speed. Prints bytes per second beside the line rate and beside the
// ceiling the protocol allows.
//
// Usage: device_upload_bench <port> <credential> <baud> <bytes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/random.h"
#include "device_files/device_files.h"

namespace {

// Seconds one write exchange needs at best: every slice of the request
// transmitted and followed by the pause, then the reply transmitted.
double exchange_seconds(double baud, std::size_t request_wire_bytes, std::size_t reply_wire_bytes) {
  const double byte_seconds = 10.0 / baud;
  const std::size_t slices = (request_wire_bytes + device_files::kSliceBytes - 1) / device_files::kSliceBytes;
  const double gap = std::chrono::duration<double>(device_files::kSliceGap).count();
  return request_wire_bytes * byte_seconds + slices * gap + reply_wire_bytes * byte_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <credential> <baud> <bytes>\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const std::string credential = argv[2];
  const auto baud = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto size = static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 10));

  // No byte that needs escaping, so every write carries the same data.
  auto random = common::random_bytes(size);
  std::string bytes(random.begin(), random.end());
  for (char& c : bytes) c = (c == '\xA5' || c == '\xA6') ? '\x5A' : c;

  try {
    auto session = device_files::DeviceFiles::connect(port, baud, credential);
    const std::string name = "sd/bench-" + common::random_hex(4) + ".bin";
    const auto start = std::chrono::steady_clock::now();
    session.upload({{name, bytes}}, [](std::uint64_t, std::string_view, std::string_view) {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto& stats = session.statistics();
    const double data_per_write = stats.frames ? static_cast<double>(stats.bytes) / stats.frames : 0;
    const std::size_t full_wire = device_files::frame(device_files::kWrite, 0, std::string(5 + 470, 'x')).size();
    const std::size_t reply_wire = device_files::frame(device_files::kWrite, 0, std::string(5, 'x')).size();
    const double line = baud / 10.0;
    const double ceiling = 470 / exchange_seconds(baud, full_wire, reply_wire);
    const double nominal = 476 / exchange_seconds(baud, full_wire + 6, reply_wire);
    const double rate = size / seconds;
    std::printf("baud %u: %zu bytes in %.2f s = %.0f B/s\n", baud, size, seconds, rate);
    std::printf("  line rate %.0f B/s: %.1f%%\n", line, 100 * rate / line);
    std::printf("  ceiling %.0f B/s (470-byte writes in %zu-byte frames, %zu-byte replies): %.1f%%\n", ceiling,
                full_wire, reply_wire, 100 * rate / ceiling);
    // A full 476-byte chunk never goes out as it is (its frame is over 508
    // bytes and is shrunk), but it is the figure one would quote.
    std::printf("  ceiling if 476-byte writes went out whole (%zu-byte frames) %.0f B/s: %.1f%%\n", full_wire + 6,
                nominal, 100 * rate / nominal);
    std::printf("  %llu writes of %.1f bytes, %llu retransmissions\n", static_cast<unsigned long long>(stats.frames),
                data_per_write, static_cast<unsigned long long>(stats.retransmissions));
    std::printf("  %s\n", session.timing_summary().c_str());
  } catch (const common::Error& e) {
    std::fprintf(stderr, "%s\n", e.report().c_str());
    return 1;
  }
  return 0;
}
