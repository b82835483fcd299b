/*
 * Charges a Lua state's allocations to its Budget, refusing growth past the limit, and reports the
 * bytes left.
 */
#include "memory.h"

#include <cstdlib>

extern "C" {
#include <lua.h>
}

namespace engine {

void* budget_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size) {
  auto& budget = *static_cast<Budget*>(ud);
  // For a new block Lua passes the object's kind as old size.
  std::size_t old = block ? old_size : 0;
  if (new_size == 0) {
    std::free(block);
    budget.used -= old;
    return nullptr;
  }
  // Only growth is tested, so shrinking passes: with 100 bytes left, growing 40 to 150 needs 110
  // and is refused.
  if (new_size > old && new_size - old > budget.limit - budget.used) return nullptr;
  void* grown = std::realloc(block, new_size);
  if (grown == nullptr) return nullptr;
  budget.used = budget.used - old + new_size;
  return grown;
}

std::size_t budget_room(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != budget_alloc || ud == nullptr) return 0;
  const auto& budget = *static_cast<const Budget*>(ud);
  return budget.limit - budget.used;
}

}  // namespace engine
