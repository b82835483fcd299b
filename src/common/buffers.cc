#include "common/buffers.h"

#include <sys/mman.h>

#include <cstdint>

namespace common {

void reserve_large(std::string& buffer, std::size_t capacity) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  constexpr std::size_t kWorthIt = 4 * kHugePage;
  buffer.reserve(capacity);
  if (buffer.capacity() < kWorthIt) return;
  // Only whole huge pages inside the buffer: the advice never reaches
  // memory that belongs to anything else.
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace common
