// The Lua state's memory budget: every allocation of the state goes
// through budget_alloc, which refuses to grow past the limit, so an
// exhausted budget is the Lua error "not enough memory" rather than a
// process that grows until the system stops it. Used by the state's one
// thread only.
#pragma once

#include <cstddef>

struct lua_State;

namespace engine {

inline constexpr std::size_t kLuaBudgetBytes = std::size_t{512} << 20;

struct Budget {
  std::size_t used = 0;
  std::size_t limit = kLuaBudgetBytes;
};

// A lua_Alloc over malloc with `ud` a Budget.
void* budget_alloc(void* ud, void* block, std::size_t old_size, std::size_t new_size);

// Bytes the state `L` may still take (0 for a state without a budget).
std::size_t budget_room(lua_State* L);

}  // namespace engine
