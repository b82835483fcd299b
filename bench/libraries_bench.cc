// Times library resolution for a generated project of 500 Lua files
// (5 MiB) that requires 40 default-library modules, several runs, and
// prints the median on one line:
//   files=<n> bytes=<n> dependencies=<n> resolve=<s>
// then the median time to scan 8 MiB of unclosed quotes:
//   unclosed-quotes bytes=<n> tokenize=<s>
// Usage: libraries_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "lua/tokenizer.h"
#include "lua_libraries/libraries.h"

namespace {

constexpr int kFiles = 500;
constexpr std::size_t kBytes = 5 << 20;
constexpr int kLibraries = 40;
constexpr std::size_t kHostileBytes = 8 << 20;

// One project file of about `size` bytes: code, comments, quoted and long
// strings, and require calls of a neighbour file and of two libraries.
std::string project_file(int index, std::size_t size) {
  std::string text = "-- file " + std::to_string(index) + "\n";
  text += "local next = require(\"mod" + std::to_string((index + 1) % kFiles) + "\")\n";
  text += "local lib = require 'lib" + std::to_string(index % kLibraries) + "'\n";
  text += "local ok, other = pcall(require, \"lib" + std::to_string((index * 7) % kLibraries) + "\")\n";
  int line = 0;
  while (text.size() < size) {
    switch (line++ % 4) {
      case 0:
        text += "local s" + std::to_string(line) + " = \"text with \\\"escapes\\\" and 中文\"\n";
        break;
      case 1:
        text += "--[==[ a long comment with require('nothing') ]] inside ]==]\n";
        break;
      case 2:
        text += "local t = { x = 1, y = [[long\nstring]], f = function(a) return a .. 'b' end }\n";
        break;
      default:
        text += "if value ~= nil then print(value, 42, next, lib) end -- trailing comment\n";
    }
  }
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::map<std::string, std::string> project;
  std::size_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    project["mod" + std::to_string(i) + ".lua"] = project_file(i, kBytes / kFiles);
    bytes += project["mod" + std::to_string(i) + ".lua"].size();
  }
  default_libraries::Snapshot snapshot{{"v2026.1.1.1", std::string(64, 'a'), 1}, {}};
  for (int k = 0; k < kLibraries; ++k) {
    snapshot.modules["lib" + std::to_string(k) + ".lua"] =
        "local M = {}\nreturn require('lib" + std::to_string((k + 1) % kLibraries) + "') or M\n";
  }

  std::vector<double> times;
  std::size_t dependencies = 0;
  try {
    for (int run = 0; run < runs; ++run) {
      auto files = project;
      auto start = std::chrono::steady_clock::now();
      auto found = lua_libraries::resolve_libraries(files, nlohmann::json::array(), nullptr, false, snapshot,
                                                    lua_libraries::LibraryReader());
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      times.push_back(took.count());
      dependencies = found.dependencies.size();
    }
  } catch (const common::Error& e) {
    std::fprintf(stderr, "%s\n", e.joined().c_str());
    return 1;
  }
  std::printf("files=%d bytes=%zu dependencies=%zu resolve=%.4f\n", kFiles, bytes, dependencies,
              median(times));

  // A hostile file: 8 MiB of quote-backslash pairs, every quote unclosed.
  std::string hostile;
  for (std::size_t i = 0; i < kHostileBytes / 2; ++i) hostile += "\"\\";
  std::vector<double> scans;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto tokens = lua::tokenize(hostile);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    scans.push_back(took.count());
    if (tokens.size() != hostile.size()) return 1;
  }
  std::printf("unclosed-quotes bytes=%zu tokenize=%.4f\n", hostile.size(), median(scans));
  return 0;
}
