/*
 * Converts Lua values to JSON text and back, with a nlohmann::json tree as the form in between.
 * Encoding reads the Lua value into a tree and dumps it to a string; decoding parses text into a
 * tree under a depth and a size limit, then builds Lua values from it. Both report an Outcome
 * instead of raising, and finish turns that into a result or a Lua error once their C++ objects
 * are gone. No state is kept between calls.
 */
#include "json_lib.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "memory.h"

// Lua raises errors with longjmp, which skips C++ destructors: the C++
// work below raises nothing of Lua's (it throws its own exceptions), and
// what it built reaches Lua through a protected call, so a Lua error
// leaves that call before any C++ object is given up.

namespace engine {
namespace {

using json = nlohmann::json;

struct TooDeep {};
struct OverBudget {};

// kNoMemory stands for whatever the catch-all handlers receive, OverBudget and std::bad_alloc
// among them.
enum class Outcome { kDone, kRaised, kTooDeep, kNoMemory };

// lua_checkstack reports failure by its result; luaL_checkstack would raise past the live json
// objects.
void need_stack(lua_State* L, int slots) {
  if (!lua_checkstack(L, slots)) throw OverBudget{};
}

// A table key as text, the way tostring shows it.
std::string key_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      return {text, size};
    }
    case LUA_TNUMBER: {
      // Formatted here because lua_tolstring would turn the key's stack slot into a string, and
      // lua_next needs the original key to go on.
      if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
      char text[64];
      std::snprintf(text, sizeof text, "%.14g", static_cast<double>(lua_tonumber(L, index)));
      std::string out = text;
      if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
      return out;
    }
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "%s: %p", lua_typename(L, lua_type(L, index)), lua_topointer(L, index));
      return text;
    }
  }
}

// The outermost value has depth 0, so depth 64 passes and 65 throws, which also ends a table that
// contains itself. Functions, userdata and nil become null.
json to_json(lua_State* L, int index, int depth) {
  if (depth > kMaxJsonDepth) throw TooDeep{};
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return lua_tointeger(L, index);
      return lua_tonumber(L, index);
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      return std::string(text, size);
    }
    case LUA_TTABLE:
      break;
    default:
      return nullptr;
  }
  // The recursion passes -1, which would name another slot after the pushes below.
  index = lua_absindex(L, index);
  need_stack(L, 3);
  // A nonzero raw length selects an array and leaves other keys out: {1, 2, x=3} gives [1,2]. An
  // empty table gives {}.
  auto n = static_cast<lua_Integer>(lua_rawlen(L, index));
  if (n > 0) {
    json out = json::array();
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_rawgeti(L, index, i);
      out.push_back(to_json(L, -1, depth + 1));
      lua_pop(L, 1);
    }
    return out;
  }
  json out = json::object();
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    out[key_text(L, -2)] = to_json(L, -1, depth + 1);
    lua_pop(L, 1);
  }
  return out;
}

// Protected: pushes the text behind the light userdata argument.
int push_text(lua_State* L) {
  const auto& text = *static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

// May raise, so it runs only under protected_push. A null becomes nil: an object member holding it
// is absent, and [1,null,3] leaves index 2 empty.
void push_json(lua_State* L, const json& value) {
  luaL_checkstack(L, 3, "json.decode");
  if (value.is_object()) {
    lua_createtable(L, 0, static_cast<int>(value.size()));
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      lua_pushlstring(L, key.data(), key.size());
      push_json(L, it.value());
      lua_rawset(L, -3);
    }
  } else if (value.is_array()) {
    lua_createtable(L, static_cast<int>(value.size()), 0);
    for (std::size_t i = 0; i < value.size(); ++i) {
      push_json(L, value[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    lua_pushlstring(L, text.data(), text.size());
  } else if (value.is_boolean()) {
    lua_pushboolean(L, value.get<bool>());
  } else if (value.is_number_integer()) {
    lua_pushinteger(L, value.get<lua_Integer>());
  } else if (value.is_number()) {
    lua_pushnumber(L, value.get<double>());
  } else {
    lua_pushnil(L);
  }
}

// Protected: pushes the value behind the light userdata argument.
int push_value(lua_State* L) {
  push_json(L, *static_cast<const json*>(lua_touserdata(L, 1)));
  return 1;
}

// Leaves one value on top either way, the result or the error. The caller's object behind `what`
// must live until this returns.
Outcome protected_push(lua_State* L, lua_CFunction push, const void* what) {
  lua_pushcfunction(L, push);
  lua_pushlightuserdata(L, const_cast<void*>(what));
  return lua_pcall(L, 1, 1, 0) == LUA_OK ? Outcome::kDone : Outcome::kRaised;
}

Outcome encode(lua_State* L) {
  try {
    // With `replace`, invalid UTF-8 yields the replacement character instead of an exception.
    std::string text = to_json(L, 1, 0).dump(-1, ' ', false, json::error_handler_t::replace);
    return protected_push(L, push_text, &text);
  } catch (const TooDeep&) {
    return Outcome::kTooDeep;
  } catch (...) {
    return Outcome::kNoMemory;
  }
}

Outcome decode(lua_State* L, const char* text, std::size_t size) {
  try {
    const std::size_t room = budget_room(L);
    std::size_t charged = size;
    // What the value will take, counted as it is parsed: a parse that
    // would not fit the budget stops before it has built it.
    auto charge = [&](int depth, json::parse_event_t, json& parsed) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      // Every parse event costs one json, container ends included, plus the bytes of a string or
      // key. With a 16-byte json, {"ab":1} comes to 8 + 4*16 + 2 = 74.
      charged += sizeof(json) + (parsed.is_string() ? parsed.get_ref<const std::string&>().size() : 0);
      if (charged > room) throw OverBudget{};
      return true;
    };
    // The false makes malformed text return a discarded value; what charge throws still passes
    // through.
    json value = json::parse(text, text + size, charge, false);
    if (value.is_discarded()) {
      lua_pushnil(L);
      return Outcome::kDone;
    }
    return protected_push(L, push_value, &value);
  } catch (const TooDeep&) {
    // Unlike encode, excessive nesting here is a nil result, not an error.
    lua_pushnil(L);
    return Outcome::kDone;
  } catch (...) {
    return Outcome::kNoMemory;
  }
}

int finish(lua_State* L, Outcome outcome, const char* name) {
  switch (outcome) {
    case Outcome::kDone:
      return 1;
    case Outcome::kRaised:
      // The error value lua_pcall left is still on top.
      return lua_error(L);
    case Outcome::kTooDeep:
      return luaL_error(L, "%s: nesting too deep", name);
    case Outcome::kNoMemory:
      break;
  }
  return luaL_error(L, "not enough memory");
}

int l_encode(lua_State* L) {
  return finish(L, encode(L), "json.encode");
}

int l_decode(lua_State* L) {
  std::size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  return finish(L, decode(L, text, size), "json.decode");
}

}  // namespace

void open_json(lua_State* L) {
  static const luaL_Reg functions[] = {{"encode", l_encode}, {"decode", l_decode}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  // The stack holds library, package, loaded; the copy goes into loaded, and the original is left
  // for lua_setglobal. The package library must be open already.
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "json");
  lua_pop(L, 2);
  lua_setglobal(L, "json");
}

}  // namespace engine
