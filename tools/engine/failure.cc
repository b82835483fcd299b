#include "failure.h"

#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "log.h"

// Lua raises errors with longjmp: no function below keeps an object with a
// destructor alive across a Lua call that may raise.

namespace engine {
namespace {

constexpr char kRecordKey[] = "engine.failure";  // registry: the recorded error value
// Levels shown at either end of a deep stack, as the standard traceback.
constexpr int kFirstLevels = 10;
constexpr int kLastLevels = 11;

std::string recorded_message;
std::vector<std::string> recorded_traceback;

// Control characters but tab become "?": names and chunk names come from
// project code and must not break a traceback line.
std::string printable(const char* text) {
  std::string out = text ? text : "?";
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) c = '?';
  }
  return out;
}

int last_level(lua_State* L1) {
  lua_Debug ar;
  int low = 1, high = 1;
  while (lua_getstack(L1, high, &ar)) {
    low = high;
    high *= 2;
  }
  while (low < high) {
    int middle = (low + high) / 2;
    if (lua_getstack(L1, middle, &ar)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return high - 1;
}

std::string function_name(const lua_Debug& ar) {
  if (*ar.namewhat != '\0') return printable(ar.namewhat) + " '" + printable(ar.name) + "'";
  if (*ar.what == 'm') return "main chunk";
  if (*ar.what != 'C') return "function <" + printable(ar.short_src) + ":" + std::to_string(ar.linedefined) + ">";
  return "?";
}

// The lines of the traceback of `L1` from `level`; lua_getstack and
// lua_getinfo("Slnt") neither allocate nor raise.
std::vector<std::string> traceback(lua_State* L1, int level) {
  std::vector<std::string> lines{"stack traceback:"};
  lua_Debug ar;
  int last = last_level(L1);
  int show = last - level > kFirstLevels + kLastLevels ? kFirstLevels : -1;
  while (lua_getstack(L1, level++, &ar)) {
    if (show-- == 0) {
      int skipped = last - level - kLastLevels + 1;
      lines.push_back("\t...\t(skipping " + std::to_string(skipped) + " levels)");
      level += skipped;
      continue;
    }
    lua_getinfo(L1, "Slnt", &ar);
    std::string line = "\t" + printable(ar.short_src);
    if (ar.currentline > 0) line += ":" + std::to_string(ar.currentline);
    lines.push_back(line + ": in " + function_name(ar));
    if (ar.istailcall) lines.emplace_back("\t(...tail calls...)");
  }
  return lines;
}

// Pushes the error value at `index` as text; __tostring may run.
void push_message(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    lua_pushvalue(L, index);
    lua_tostring(L, -1);
  } else if (luaL_callmeta(L, index, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
    // the text is on top
  } else {
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, index));
  }
}

bool is_recorded(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_getfield(L, LUA_REGISTRYINDEX, kRecordKey);
  bool same = lua_rawequal(L, -1, index);
  lua_pop(L, 1);
  return same;
}

void record(lua_State* L, int value, lua_State* L1, int level) {
  push_message(L, value);
  lua_pushvalue(L, value);
  lua_setfield(L, LUA_REGISTRYINDEX, kRecordKey);
  std::size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  try {
    recorded_message.assign(text, size);
    recorded_traceback = traceback(L1, level);
  } catch (...) {
    recorded_traceback.clear();
  }
  lua_pop(L, 1);
}

}  // namespace

void prepare_failure_record(lua_State* L) {
  // A value no error can be: the key exists from now on, so looking it up
  // after a memory error allocates nothing.
  lua_pushlightuserdata(L, &recorded_message);
  lua_setfield(L, LUA_REGISTRYINDEX, kRecordKey);
}

int error_handler(lua_State* L) {
  lua_settop(L, 1);
  if (!is_recorded(L, 1)) record(L, 1, L, 1);
  return 1;
}

int fail_in_coroutine(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTHREAD);
  lua_settop(L, 2);
  record(L, 2, lua_tothread(L, 1), 0);
  return lua_error(L);
}

void report_failure(lua_State* L, int status) {
  if (status == LUA_ERRMEM) return report_message("not enough memory");
  if (is_recorded(L, -1)) {
    log_text('E', "user.sys", recorded_message);
    for (const auto& line : recorded_traceback) log_bare(line);
    return;
  }
  if (lua_type(L, -1) == LUA_TSTRING) return report_message(lua_tostring(L, -1));
  std::string text = "(error object is a ";
  report_message(text.append(luaL_typename(L, -1)).append(" value)").c_str());
}

void report_message(const char* message) { log_text('E', "user.sys", message); }

}  // namespace engine
