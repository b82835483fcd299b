// The direct path of a resource transfer, as a flash job's anchor: connect
// to a lab device's file service, upload the files under a directory (paths
// relative to it, such as "sd/img/logo.bin") and restart the device.
// Prints one JSON line with the seconds of each step.
//
// Usage: resource_upload_bench <port> <credential> <baud> <directory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/error.h"
#include "device_files/device_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

device_files::Files read_tree(const fs::path& dir) {
  device_files::Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().lexically_relative(dir).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <credential> <baud> <directory>\n", argv[0]);
    return 2;
  }
  const auto baud = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto files = read_tree(argv[4]);
  try {
    auto start = Clock::now();
    auto session = device_files::DeviceFiles::connect(argv[1], baud, argv[2]);
    const double connect = since(start);
    start = Clock::now();
    session.upload(files, [](std::uint64_t, std::string_view, std::string_view) {});
    const double upload = since(start);
    start = Clock::now();
    session.restart();
    const double restart = since(start);
    std::printf("{\"connect\": %.4f, \"upload\": %.4f, \"restart\": %.4f}\n", connect, upload, restart);
  } catch (const common::Error& e) {
    std::fprintf(stderr, "%s\n", e.report().c_str());
    return 1;
  }
  return 0;
}
