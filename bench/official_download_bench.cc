// Times flash::Flash::download_official_soc for one catalog candidate:
// `runs` cold downloads (the image store emptied before each) and `runs`
// store hits, and prints the medians on one line:
//   cold=<s> hit=<s>
// Usage: official_download_bench <url> <name> <sha256> <size> <state dir> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "flash/flash.h"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double seconds(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <url> <name> <sha256> <size> <state dir> <runs>\n", argv[0]);
    return 2;
  }
  nlohmann::json candidate = {
      {"url", argv[1]}, {"name", argv[2]}, {"sha256", argv[3]}, {"size", std::strtoull(argv[4], nullptr, 10)}};
  std::filesystem::path state = argv[5];
  int runs = std::atoi(argv[6]);
  try {
    auto flash = flash::Flash::create(state / "resources", state);
    std::vector<double> cold, hit;
    for (int i = 0; i < runs; ++i) {
      std::filesystem::remove_all(state / "official-firmware");
      cold.push_back(seconds([&] { flash->download_official_soc(candidate); }));
    }
    for (int i = 0; i < runs; ++i) hit.push_back(seconds([&] { flash->download_official_soc(candidate); }));
    std::printf("cold=%.4f hit=%.4f\n", median(cold), median(hit));
  } catch (const common::Error& e) {
    std::fprintf(stderr, "%s\n", e.joined().c_str());
    return 1;
  }
  return 0;
}
