// The platform's `json` library for project code: json.encode(value) and
// json.decode(text) (nil for text that is not JSON, or nested deeper than
// kMaxDepth). What decoding builds counts against the state's memory
// budget (memory.h) before it is built.
#pragma once

struct lua_State;

namespace engine {

inline constexpr int kMaxJsonDepth = 64;

// Sets the global `json` (also package.loaded.json).
void open_json(lua_State* L);

}  // namespace engine
