#include "runtime.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "agent.h"
#include "log.h"
#include "screen.h"

namespace engine {
namespace {

using json = nlohmann::json;

std::atomic<bool> end_requested{false};
Screen* the_screen = nullptr;
Agent* the_agent = nullptr;
const auto started = std::chrono::steady_clock::now();

// The part of the platform written in Lua. Callbacks run protected; an
// error ends sys.run with that error (and its traceback).
constexpr char kPrelude[] = R"LUA(
local P = ...
local function bad_path(p)
  if type(p) ~= "string" then return false end
  if p:sub(1, 1) == "/" then return true end
  for part in p:gmatch("[^/]+") do if part == ".." then return true end end
  return false
end
local function guard(f) return function(p, ...) if bad_path(p) then return nil, "path refused", 13 end return f(p, ...) end end
io.open = guard(io.open)
io.lines = guard(io.lines)
io.input = guard(io.input)
io.output = guard(io.output)
os.remove = guard(os.remove)
os.rename = function(a, b) if bad_path(a) or bad_path(b) then return nil, "path refused", 13 end return P.rename(a, b) end
os.execute = nil
os.tmpname = nil
io.popen = nil
package.loadlib = nil
dofile = nil
loadfile = nil
io.fileSize = P.file_size

local sys = {}
local subscribers = {}
local queue = {}
local timers = {}
local next_timer = 0
local ready = {}
local waiting = {}

local function call(f, ...)
  local ok, err = xpcall(f, debug.traceback, ...)
  if not ok then error(err, 0) end
end

local function resume(co, ...)
  local ok, err = coroutine.resume(co, ...)
  if not ok then error(debug.traceback(co, err), 0) end
end

function sys.taskInit(f, ...)
  local co = coroutine.create(f)
  table.insert(ready, {co, table.pack(...)})
  return co
end
function sys.publish(msg, ...) table.insert(queue, table.pack(msg, ...)) end
function sys.subscribe(msg, f)
  subscribers[msg] = subscribers[msg] or {}
  table.insert(subscribers[msg], f)
end
function sys.unsubscribe(msg, f)
  local list = subscribers[msg] or {}
  for i = #list, 1, -1 do if list[i] == f then table.remove(list, i) end end
end
local function add_timer(f, ms, loop, args)
  next_timer = next_timer + 1
  timers[next_timer] = {at = P.now() + ms, ms = ms, f = f, loop = loop, args = args}
  return next_timer
end
function sys.timerStart(f, ms, ...) return add_timer(f, ms, false, table.pack(...)) end
function sys.timerLoopStart(f, ms, ...) return add_timer(f, ms, true, table.pack(...)) end
function sys.timerStop(id) timers[id] = nil end
function sys.wait(ms)
  local co = coroutine.running()
  add_timer(function() resume(co) end, ms or 0, false, table.pack())
  return coroutine.yield()
end
function sys.waitUntil(msg, ms)
  local co = coroutine.running()
  local entry = {co = co, msg = msg}
  table.insert(waiting, entry)
  if ms then entry.timer = add_timer(function()
    for i, w in ipairs(waiting) do if w == entry then table.remove(waiting, i) end end
    resume(co, false)
  end, ms, false, table.pack()) end
  return coroutine.yield()
end

local function deliver(m)
  for _, f in ipairs(subscribers[m[1]] or {}) do call(f, table.unpack(m, 2, m.n)) end
  for i = #waiting, 1, -1 do
    local w = waiting[i]
    if w.msg == m[1] then
      table.remove(waiting, i)
      if w.timer then timers[w.timer] = nil end
      resume(w.co, true, table.unpack(m, 2, m.n))
    end
  end
end

function sys.run()
  while true do
    while #ready > 0 do
      local r = table.remove(ready, 1)
      resume(r[1], table.unpack(r[2], 1, r[2].n))
    end
    while #queue > 0 do deliver(table.remove(queue, 1)) end
    local now = P.now()
    local due, soonest = nil, nil
    for id, t in pairs(timers) do
      if t.at <= now and (not due or t.at < timers[due].at) then due = id end
      if not soonest or t.at < soonest then soonest = t.at end
    end
    if due then
      local t = timers[due]
      if t.loop then t.at = t.at + t.ms else timers[due] = nil end
      call(t.f, table.unpack(t.args, 1, t.args.n))
    elseif #ready == 0 and #queue == 0 then
      if not soonest and #waiting == 0 and not P.screen() then return end
      local events = P.wait(soonest and math.max(0, soonest - P.now()) or -1)
      if events == false then return end
      for _, e in ipairs(events) do sys.publish("TOUCH", e[1], e[2], e[3]) end
    end
  end
end
package.loaded.sys = sys
sys_module = nil
)LUA";

std::string joined_args(lua_State* L, int first) {
  std::string out;
  int top = lua_gettop(L);
  for (int i = first; i <= top; ++i) {
    if (i > first) out += " ";
    std::size_t size = 0;
    const char* text = luaL_tolstring(L, i, &size);
    out.append(text, size);
    lua_pop(L, 1);
  }
  return out;
}

template <char Level>
int l_log(lua_State* L) {
  std::string tag = luaL_checkstring(L, 1);
  log_line(Level, "user." + tag, joined_args(L, 2));
  return 0;
}

int l_print(lua_State* L) {
  log_line('I', "user.print", joined_args(L, 1));
  return 0;
}

int l_now(lua_State* L) {
  lua_pushinteger(L, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count());
  return 1;
}

int l_screen(lua_State* L) {
  lua_pushboolean(L, the_screen && the_screen->exists());
  return 1;
}

// Waits up to `ms` (-1: no limit) for pointer events; false when the
// engine is to end.
int l_wait(lua_State* L) {
  lua_Integer ms = luaL_checkinteger(L, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 3'600'000 : ms);
  for (;;) {
    if (end_requested) {
      lua_pushboolean(L, 0);
      return 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int slice = static_cast<int>(std::clamp<long>(left.count(), 0, 200));
    pollfd ready{the_agent ? the_agent->wake_fd() : -1, POLLIN, 0};
    ::poll(&ready, 1, slice);
    std::vector<PointerEvent> events = the_agent ? the_agent->take_events() : std::vector<PointerEvent>{};
    if (!events.empty() || left.count() <= 0) {
      lua_createtable(L, static_cast<int>(events.size()), 0);
      for (std::size_t i = 0; i < events.size(); ++i) {
        lua_createtable(L, 3, 0);
        lua_pushstring(L, events[i].type.c_str());
        lua_rawseti(L, -2, 1);
        lua_pushinteger(L, events[i].x);
        lua_rawseti(L, -2, 2);
        lua_pushinteger(L, events[i].y);
        lua_rawseti(L, -2, 3);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      return 1;
    }
  }
}

int l_file_size(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  struct stat st{};
  lua_pushinteger(L, ::stat(path, &st) == 0 ? st.st_size : 0);
  return 1;
}

int l_rename(lua_State* L) {
  const char* from = luaL_checkstring(L, 1);
  const char* to = luaL_checkstring(L, 2);
  if (std::rename(from, to) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, "rename failed");
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

// json.encode / json.decode over nlohmann::json.
json to_json(lua_State* L, int index, int depth) {
  if (depth > 64) luaL_error(L, "json.encode: nesting too deep");
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return nullptr;
    case LUA_TBOOLEAN:
      return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return lua_tointeger(L, index);
      return lua_tonumber(L, index);
    case LUA_TSTRING:
      return std::string(lua_tostring(L, index));
    case LUA_TTABLE: {
      index = lua_absindex(L, index);
      lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, index));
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
        lua_pushvalue(L, -2);
        std::string key = luaL_tolstring(L, -1, nullptr);
        lua_pop(L, 2);
        out[key] = to_json(L, -1, depth + 1);
        lua_pop(L, 1);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

void push_json(lua_State* L, const json& value) {
  if (value.is_object()) {
    lua_createtable(L, 0, static_cast<int>(value.size()));
    for (const auto& [key, item] : value.items()) {
      push_json(L, item);
      lua_setfield(L, -2, key.c_str());
    }
  } else if (value.is_array()) {
    lua_createtable(L, static_cast<int>(value.size()), 0);
    for (std::size_t i = 0; i < value.size(); ++i) {
      push_json(L, value[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
  } else if (value.is_string()) {
    lua_pushstring(L, value.get_ref<const std::string&>().c_str());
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

int l_json_encode(lua_State* L) {
  std::string text = to_json(L, 1, 0).dump(-1, ' ', false, json::error_handler_t::replace);
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int l_json_decode(lua_State* L) {
  std::size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  json value = json::parse(text, text + size, nullptr, false);
  if (value.is_discarded()) {
    lua_pushnil(L);
    return 1;
  }
  push_json(L, value);
  return 1;
}

int l_lcd_init(lua_State* L) {
  lua_pushboolean(L, the_screen->init(static_cast<int>(luaL_checkinteger(L, 1)), static_cast<int>(luaL_checkinteger(L, 2))));
  return 1;
}
int l_lcd_clear(lua_State* L) {
  auto [w, h] = the_screen->size();
  the_screen->fill(0, 0, w, h, static_cast<std::uint16_t>(luaL_optinteger(L, 1, 0)));
  return 0;
}
int l_lcd_fill(lua_State* L) {
  the_screen->fill(static_cast<int>(luaL_checkinteger(L, 1)), static_cast<int>(luaL_checkinteger(L, 2)),
                   static_cast<int>(luaL_checkinteger(L, 3)), static_cast<int>(luaL_checkinteger(L, 4)),
                   static_cast<std::uint16_t>(luaL_checkinteger(L, 5)));
  return 0;
}
int l_lcd_flush(lua_State*) {
  the_screen->flush();
  return 0;
}

int l_uart_setup(lua_State* L) {
  lua_pushinteger(L, 0);
  return 1;
}
int l_uart_on(lua_State*) { return 0; }
int l_uart_read(lua_State* L) {
  lua_pushstring(L, "");
  return 1;
}
int l_uart_write(lua_State* L) {
  std::size_t size = 0;
  luaL_checklstring(L, 2, &size);
  lua_pushinteger(L, static_cast<lua_Integer>(size));
  return 1;
}
int l_bsp(lua_State* L) {
  lua_pushstring(L, "PC");
  return 1;
}

void set_library(lua_State* L, const char* name, const luaL_Reg* functions, bool also_loaded) {
  lua_newtable(L);
  luaL_setfuncs(L, functions, 0);
  if (also_loaded) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
  }
  lua_setglobal(L, name);
}

// package.searchers: preloaded modules, then "<name>.lua" from app.bin.
int l_search_image(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "engine.files");
  lua_getfield(L, -1, (std::string(name) + ".lua").c_str());
  if (lua_isnil(L, -1)) {
    lua_pushfstring(L, "\n\tno file '%s.lua' in app.bin", name);
    return 1;
  }
  std::size_t size = 0;
  const char* bytes = lua_tolstring(L, -1, &size);
  std::string chunk = std::string("@") + name + ".lua";
  if (luaL_loadbufferx(L, bytes, size, chunk.c_str(), "t") != LUA_OK) return lua_error(L);
  lua_pushstring(L, chunk.c_str() + 1);
  return 2;
}

std::string skip_prefix(const std::string& bytes) {
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("#")) {
    std::size_t feed = text.find('\n');
    // Keep the line break, so line numbers stay.
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed);
  }
  return std::string(text);
}

lua_State* new_state(const Files& files) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_newtable(L);
  for (const auto& [name, bytes] : files) {
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_setfield(L, -2, name.c_str());
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "engine.files");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  lua_rawgeti(L, -1, 1);  // the preload searcher
  lua_newtable(L);
  lua_pushvalue(L, -2);
  lua_rawseti(L, -2, 1);
  lua_pushcfunction(L, l_search_image);
  lua_rawseti(L, -2, 2);
  lua_setfield(L, -4, "searchers");
  lua_pop(L, 3);

  lua_register(L, "print", l_print);
  static const luaL_Reg log_functions[] = {
      {"debug", l_log<'D'>}, {"info", l_log<'I'>}, {"warn", l_log<'W'>}, {"error", l_log<'E'>}, {nullptr, nullptr}};
  static const luaL_Reg json_functions[] = {{"encode", l_json_encode}, {"decode", l_json_decode}, {nullptr, nullptr}};
  static const luaL_Reg lcd_functions[] = {
      {"init", l_lcd_init}, {"clear", l_lcd_clear}, {"fill", l_lcd_fill}, {"flush", l_lcd_flush}, {nullptr, nullptr}};
  static const luaL_Reg uart_functions[] = {
      {"setup", l_uart_setup}, {"on", l_uart_on}, {"read", l_uart_read}, {"write", l_uart_write}, {nullptr, nullptr}};
  static const luaL_Reg rtos_functions[] = {{"bsp", l_bsp}, {nullptr, nullptr}};
  set_library(L, "log", log_functions, true);
  set_library(L, "json", json_functions, true);
  set_library(L, "lcd", lcd_functions, true);
  set_library(L, "uart", uart_functions, true);
  set_library(L, "rtos", rtos_functions, true);
  return L;
}

void report_error(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t feed = text.find('\n', start);
    std::string line = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
    if (!line.empty()) log_line('E', "user.sys", line);
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
}

}  // namespace

void request_end() { end_requested = true; }

std::string check_syntax(const std::string& name, const std::string& bytes) {
  lua_State* L = luaL_newstate();
  std::string text = skip_prefix(bytes);
  std::string chunk = "@" + name;
  std::string message;
  if (luaL_loadbufferx(L, text.data(), text.size(), chunk.c_str(), "t") != LUA_OK) message = lua_tostring(L, -1);
  lua_close(L);
  return message;
}

int run_project(const Files& files, Screen& screen, Agent* agent) {
  the_screen = &screen;
  the_agent = agent;
  auto main = files.find("main.lua");
  if (main == files.end()) {
    log_line('E', "user.sys", "main.lua not found in app.bin");
    return 1;
  }
  lua_State* L = new_state(files);
  static const luaL_Reg platform[] = {{"now", l_now},         {"wait", l_wait},     {"screen", l_screen},
                                      {"file_size", l_file_size}, {"rename", l_rename}, {nullptr, nullptr}};
  int status = 0;
  if (luaL_loadbufferx(L, kPrelude, sizeof kPrelude - 1, "=platform", "t") != LUA_OK) {
    report_error(lua_tostring(L, -1));
    status = 1;
  } else {
    lua_newtable(L);
    luaL_setfuncs(L, platform, 0);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
      report_error(lua_tostring(L, -1));
      status = 1;
    }
  }
  if (status == 0) {
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    lua_remove(L, -2);
    int handler = lua_gettop(L);
    std::string text = skip_prefix(main->second);
    if (luaL_loadbufferx(L, text.data(), text.size(), "@main.lua", "t") != LUA_OK ||
        lua_pcall(L, 0, 0, handler) != LUA_OK) {
      report_error(luaL_tolstring(L, -1, nullptr));
      status = 1;
    }
  }
  lua_close(L);
  the_screen = nullptr;
  the_agent = nullptr;
  return status;
}

int pack(const std::string& dir, const std::string& out) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      struct stat st{};
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
  } else {
    log_line('E', "pack", "cannot read " + dir);
    return 1;
  }
  std::sort(names.begin(), names.end());
  std::string image = "QLDB";
  auto put = [&image](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) image.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(names.size(), 4);
  std::size_t total = 0;
  for (const auto& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0) {
      std::string message = check_syntax(name, bytes);
      if (!message.empty()) {
        log_line('E', "pack", message);
        return 1;
      }
    }
    put(name.size(), 2);
    image += name;
    put(bytes.size(), 4);
    image += bytes;
    total += bytes.size();
  }
  std::string temporary = out + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!file) {
      log_line('E', "pack", "cannot write " + out);
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), out.c_str()) != 0) {
    log_line('E', "pack", "cannot write " + out);
    return 1;
  }
  log_line('I', "pack", "packed " + std::to_string(names.size()) + " files (" + std::to_string(total) + " bytes)");
  return 0;
}

bool read_image(const std::string& path, Files& files) {
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  auto get = [&](int bytes, std::uint64_t& v) {
    if (at + bytes > image.size()) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(image[at + i])} << (8 * i);
    at += bytes;
    return true;
  };
  if (image.compare(0, 4, "QLDB") != 0) return false;
  at = 4;
  std::uint64_t count = 0;
  if (!get(4, count)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t name_size = 0, size = 0;
    if (!get(2, name_size) || at + name_size > image.size()) return false;
    std::string name = image.substr(at, name_size);
    at += name_size;
    if (!get(4, size) || at + size > image.size()) return false;
    files[name] = image.substr(at, size);
    at += size;
  }
  return true;
}

}  // namespace engine
