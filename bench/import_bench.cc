// Times a project import (prepare_bytes: validation, unpacking, inference;
// then store: files flushed and renamed) of one archive, several runs,
// and prints the median seconds of each phase on one line:
//   prepare=<s> store=<s> import=<s>
// Usage: import_bench <archive.zip> <runs> <scratch dir>
//
// Or, for the lying archive: import_bench lying <claim> [zip64]
// builds an archive whose central directory holds 1.2 M records (about
// 61 MB) under an end record that claims <claim> entries (through a ZIP64
// end record with "zip64"), has four threads refuse a copy each at once,
// and prints the slowest refusal and the growth of the peak resident size
// over the four inputs:
//   slowest=<s> growth=<MiB> message=<the refusal>
//
// Or, for many end records: import_bench ends one-directory|nowhere
// builds a 2,048-record directory with 2,900 end records that all locate
// it, or with its own end record and 2,900 more, each declaring 65,535
// entries, that locate nothing; refuses four at once and prints the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One stored entry "main.lua", then a central directory of `records`
// records that all name it, then the end records claiming `claim`.
std::string lying_archive(std::uint64_t records, std::uint64_t claim, bool zip64) {
  std::string out;
  put(out, 0x04034b50, 4);
  put(out, 20, 2);
  out.append(20, '\0');  // flags, method (stored), time, date, CRC, sizes: an empty file
  put(out, 8, 2);
  put(out, 0, 2);
  out += "main.lua";
  std::uint64_t offset = out.size();
  std::string record;
  put(record, 0x02014b50, 4);
  put(record, 20, 2);
  put(record, 20, 2);
  record.append(20, '\0');
  put(record, 5, 2);             // name length
  record.append(16, '\0');  // extra, comment, disk, internal, external, local offset
  record += "x.lua";
  out.reserve(offset + records * record.size() + 200);
  for (std::uint64_t i = 0; i < records; ++i) out += record;
  std::uint64_t size = out.size() - offset;
  if (zip64) {
    std::uint64_t at = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8);
    put(out, claim, 8);
    put(out, claim, 8);
    put(out, size, 8);
    put(out, offset, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, at, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, zip64 ? 0xFFFF : claim, 2);
  put(out, zip64 ? 0xFFFF : claim, 2);
  put(out, zip64 ? 0xFFFFFFFF : size, 4);
  put(out, zip64 ? 0xFFFFFFFF : offset, 4);
  put(out, 0, 2);
  return out;
}

// A kB figure of /proc/self/status.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// `archive` (as lying_archive makes it, classic) with its end record
// written `copies` times, each declaring `claim` entries, and then
// `extra` after the last one as its comment.
std::string with_end_records(std::string archive, int copies, std::uint64_t claim, const std::string& extra = "") {
  std::string end = archive.substr(archive.size() - 22);
  archive.resize(archive.size() - 22);
  for (int i = 0; i < copies; ++i) {
    std::string copy = end;
    copy.replace(8, 4, std::string{static_cast<char>(claim & 0xFF), static_cast<char>(claim >> 8),
                                   static_cast<char>(claim & 0xFF), static_cast<char>(claim >> 8)});
    if (i + 1 == copies) copy.replace(20, 2, std::string{static_cast<char>(extra.size() & 0xFF),
                                                          static_cast<char>(extra.size() >> 8)});
    archive += copy;
  }
  return archive + extra;
}

std::string many_ends(const std::string& kind) {
  if (kind == "one-directory") return with_end_records(lying_archive(2048, 2048, false), 2900, 1);
  std::string nowhere;
  for (int i = 0; i < 2900; ++i) {
    put(nowhere, 0x06054b50, 4);
    put(nowhere, 0, 4);
    put(nowhere, 65'535, 2);
    put(nowhere, 65'535, 2);
    put(nowhere, 46, 4);
    put(nowhere, 0, 4);  // a local header, no central record
    put(nowhere, 0, 2);
  }
  return with_end_records(lying_archive(2048, 2048, false), 1, 2048, nowhere);
}

int refuse_at_once(const std::string& input) {
  constexpr int kAtOnce = 4;
  std::vector<std::string> inputs(kAtOnce, input);
  std::vector<double> seconds(kAtOnce);
  std::vector<std::string> messages(kAtOnce);
  // Resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_kb("VmRSS:");
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      try {
        project::prepare_bytes(std::move(inputs[i]), "lying.zip", "", std::nullopt);
        messages[i] = "accepted";
      } catch (const common::Error& e) {
        messages[i] = e.joined();
      }
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (auto& thread : threads) thread.join();
  long growth = status_kb("VmHWM:") - before;
  std::printf("slowest=%.4f growth=%.1f message=%s\n", *std::max_element(seconds.begin(), seconds.end()),
              static_cast<double>(growth) / 1024.0, messages[0].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "lying") == 0) {
    try {
      bool zip64 = argc == 4 && std::strcmp(argv[3], "zip64") == 0;
      return refuse_at_once(lying_archive(1'200'000, std::strtoull(argv[2], nullptr, 10), zip64));
    } catch (const common::Error& e) {
      std::fprintf(stderr, "%s\n", e.report().c_str());
      return 1;
    }
  }
  if (argc == 3 && std::strcmp(argv[1], "ends") == 0) {
    try {
      return refuse_at_once(many_ends(argv[2]));
    } catch (const common::Error& e) {
      std::fprintf(stderr, "%s\n", e.report().c_str());
      return 1;
    }
  }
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
