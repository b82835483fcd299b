// C++ work inside a function Lua calls. Lua raises errors with longjmp,
// which must not leave a C++ frame that holds objects with destructors or
// an exception being handled: so the work runs first, its exception is
// caught and turned into text, and the Lua error is raised once the C++
// scope has ended.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

extern "C" {
#include <lauxlib.h>
}

namespace engine {

// Runs `work`; when it throws, writes the message ("not enough memory" for
// std::bad_alloc) into `message` and returns true.
template <class Work>
bool work_failed(Work&& work, char* message, std::size_t size) noexcept {
  try {
    work();
    return false;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, size, "not enough memory");
  } catch (const std::exception& e) {
    std::snprintf(message, size, "%s", e.what());
  } catch (...) {
    std::snprintf(message, size, "engine failure");
  }
  return true;
}

// Runs `work`, which calls no Lua function; an exception it throws is
// raised as a Lua error in its place.
template <class Work>
void guarded(lua_State* L, Work&& work) {
  char message[200];
  if (work_failed(work, message, sizeof message)) luaL_error(L, "%s", message);
}

}  // namespace engine
