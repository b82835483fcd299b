// Times a project import (prepare_bytes: validation, unpacking, inference;
// then store: files flushed and renamed) of one archive, several runs,
// and prints the median seconds of each phase on one line:
//   prepare=<s> store=<s> import=<s>
// Usage: import_bench <archive.zip> <runs> <scratch dir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"
#include "project/import.h"
#include "project/store.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <archive.zip> <runs> <scratch dir>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  using clock = std::chrono::steady_clock;
  try {
    std::string bytes = common::read_file(argv[1]);
    int runs = std::max(1, std::atoi(argv[2]));
    std::vector<double> prepare_times, store_times, total_times;
    for (int i = 0; i < runs; ++i) {
      fs::path root = fs::path(argv[3]) / ("bench-" + common::random_hex(6));
      fs::create_directories(root);
      root = fs::canonical(root);
      std::string upload = bytes;  // the request body the route would own
      auto t0 = clock::now();
      project::Prepared prepared = project::prepare_bytes(std::move(upload), "bench.zip", "", std::nullopt);
      auto t1 = clock::now();
      project::store(root, prepared.record, prepared.archive);
      auto t2 = clock::now();
      prepare_times.push_back(std::chrono::duration<double>(t1 - t0).count());
      store_times.push_back(std::chrono::duration<double>(t2 - t1).count());
      total_times.push_back(std::chrono::duration<double>(t2 - t0).count());
      fs::remove_all(root);
    }
    std::printf("prepare=%.3f store=%.3f import=%.3f\n", median(prepare_times), median(store_times),
                median(total_times));
    return 0;
  } catch (const common::Error& e) {
    std::fprintf(stderr, "%s\n", e.report().c_str());
    return 1;
  }
}
