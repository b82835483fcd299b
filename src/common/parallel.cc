#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
  constexpr std::size_t kMaxThreads = 4;
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  };
  std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  std::size_t helpers = std::min({count, cores, kMaxThreads});
  std::vector<std::jthread> threads;
  // The caller is one of the threads; a helper that cannot be started
  // leaves its share to the others.
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
}

}  // namespace common
