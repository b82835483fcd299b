// The C++ side of bench/wdx_codec.sh: splits a byte stream with
// wdx::protocol::take_frames, fed 1,024 bytes at a time, and builds frames
// with build_frame, several passes each. Prints one JSON line: the times
// of each pass in seconds, the frame count and the SHA-256 over every
// frame as VER CMD LEN(u16 BE, payload) PAYLOAD.
//
// Usage: wdx_codec_bench <stream file> <frame list file> <passes>
// The frame list is CMD(1) LEN(u16 BE) PAYLOAD, repeated.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "wdx/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string times_json(const std::vector<double>& times) {
  std::string out = "[";
  for (double t : times) out += (out.size() > 1 ? "," : "") + std::to_string(t);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <stream> <frames> <passes>\n", argv[0]);
    return 2;
  }
  const std::string stream = read_file(argv[1]);
  const std::string list = read_file(argv[2]);
  const int passes = std::stoi(argv[3]);

  std::vector<double> split_times;
  std::vector<wdx::Bytes> frames;
  for (int pass = 0; pass < passes; ++pass) {
    frames.clear();
    wdx::Bytes buffer;
    auto start = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += 1024) {
      std::size_t n = std::min<std::size_t>(1024, stream.size() - at);
      buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
      for (auto& frame : wdx::protocol::take_frames(buffer)) frames.push_back(std::move(frame));
    }
    split_times.push_back(seconds_since(start));
  }
  common::Sha256 digest;
  for (const auto& frame : frames) {
    std::size_t payload = frame.size() - 8;
    const unsigned char head[4] = {frame[2], frame[5], static_cast<unsigned char>(payload >> 8),
                                   static_cast<unsigned char>(payload & 0xFF)};
    digest.update(std::string_view(reinterpret_cast<const char*>(head), 4));
    digest.update(std::string_view(reinterpret_cast<const char*>(frame.data() + 6), payload));
  }

  std::vector<double> build_times;
  std::size_t built = 0;
  for (int pass = 0; pass < passes; ++pass) {
    built = 0;
    auto start = Clock::now();
    for (std::size_t at = 0; at + 3 <= list.size();) {
      auto command = static_cast<unsigned char>(list[at]);
      std::size_t length = (static_cast<unsigned char>(list[at + 1]) << 8) | static_cast<unsigned char>(list[at + 2]);
      auto payload = std::span(reinterpret_cast<const unsigned char*>(list.data() + at + 3), length);
      built += wdx::protocol::build_frame(command, payload).size();
      at += 3 + length;
    }
    build_times.push_back(seconds_since(start));
  }
  std::printf("{\"split\":%s,\"frames\":%zu,\"sha256\":\"%s\",\"build\":%s,\"builtBytes\":%zu}\n",
              times_json(split_times).c_str(), frames.size(), digest.hex_digest().c_str(), times_json(build_times).c_str(),
              built);
  return 0;
}
