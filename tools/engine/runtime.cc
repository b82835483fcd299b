/*
 * Packs a folder into one image, reads such an image back, and runs its main.lua in a Lua state
 * with a memory budget. run_project creates the state, lets l_setup install libraries, sandbox and
 * prelude in protected mode, then runs the main chunk. The prelude's sys.run works through tasks,
 * messages and timers and blocks in l_wait when nothing is due. Lua's C functions reach the screen
 * and agent through pointers that run_project sets. request_end raises a flag that l_wait polls.
 * pack and read_image share one byte layout, so they must change together.
 */
#include "runtime.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "agent.h"
#include "failure.h"
#include "guard.h"
#include "json_lib.h"
#include "log.h"
#include "memory.h"
#include "sandbox.h"
#include "screen.h"

namespace engine {
namespace {

// The log directory of the command line: the engine's own, out of reach of
// project code.
constexpr char kLogDir[] = "logs";

// Atomic because request_end may set it from a signal handler while the Lua thread reads it in
// l_wait. It is not reset, so a run started after the request ends at its first wait.
std::atomic<bool> end_requested{false};
// A lua_CFunction takes only the state, so the callbacks find their C++ objects here. The lcd
// functions use the_screen unchecked, which holds because run_project sets it before Lua code
// runs; the_agent may be null and is tested.
Screen* the_screen = nullptr;
Agent* the_agent = nullptr;
const auto started = std::chrono::steady_clock::now();

// The part of the platform written in Lua. Callbacks run protected; an
// error ends sys.run with that error, recorded with the traceback of where
// it was raised (failure.h). P holds the engine's C functions; project code
// never sees it.
constexpr char kPrelude[] = R"LUA(
local P = ...

local sys = {}
local subscribers = {}
local queue = {}
local timers = {}
local next_timer = 0
local ready = {}
local waiting = {}

local function call(f, ...)
  local ok, err = xpcall(f, P.handler, ...)
  if not ok then error(err, 0) end
end

local function resume(co, ...)
  local ok, err = coroutine.resume(co, ...)
  if not ok then P.fail(co, err) end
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

// The arguments from `first` on, as print shows them, joined by blanks:
// left on the stack as one string.
std::string_view joined_args(lua_State* L, int first) {
  // Taken before the pushes below move the top. Three arguments give 3 strings and 2 blanks, so 5
  // pieces; with no arguments pieces stays 0 and lua_concat pushes an empty string.
  int top = lua_gettop(L);
  luaL_checkstack(L, 2 * (top - first + 1) + 1, "too many arguments");
  int pieces = 0;
  for (int i = first; i <= top; ++i) {
    if (i > first) {
      lua_pushliteral(L, " ");
      ++pieces;
    }
    luaL_tolstring(L, i, nullptr);
    ++pieces;
  }
  lua_concat(L, pieces);
  std::size_t size = 0;
  const char* text = lua_tolstring(L, -1, &size);
  // The view points into the Lua string on top of the stack and holds only while the caller leaves
  // that string there.
  return {text, size};
}

template <char Level>
int l_log(lua_State* L) {
  const char* tag = luaL_checkstring(L, 1);
  lua_pushfstring(L, "user.%s", tag);
  // Storing the full tag in slot 1 keeps it from being collected while its pointer is in use, and
  // leaves the message arguments starting at index 2.
  lua_replace(L, 1);
  std::string_view text = joined_args(L, 2);
  const char* full_tag = lua_tostring(L, 1);
  guarded(L, [&] { log_text(Level, full_tag, text); });
  return 0;
}

int l_print(lua_State* L) {
  std::string_view text = joined_args(L, 1);
  guarded(L, [&] { log_text('I', "user.print", text); });
  return 0;
}

// Milliseconds on a steady clock, so a change of the system's time neither fires nor delays the
// prelude's timers.
int l_now(lua_State* L) {
  lua_pushinteger(L, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count());
  return 1;
}

// sys.run asks this once no timer or waiter is left: with a screen it goes on waiting for touches,
// without one it returns.
int l_screen(lua_State* L) {
  lua_pushboolean(L, the_screen && the_screen->exists());
  return 1;
}

// Waits up to `ms` (-1: no limit) for pointer events; false when the
// engine is to end.
int l_wait(lua_State* L) {
  lua_Integer ms = luaL_checkinteger(L, 1);
  // A negative `ms` waits an hour per call; l_wait then returns an empty table, and sys.run, with
  // nothing due, calls it again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 3'600'000 : ms);
  for (;;) {
    if (end_requested) {
      lua_pushboolean(L, 0);
      return 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Slices of at most 200 ms let a request to end be noticed soon: a wait of 450 ms polls for
    // about 200, 200, 50 and then 0. Without an agent the descriptor is -1, which poll ignores, so
    // the call is a plain sleep.
    int slice = static_cast<int>(std::clamp<long>(left.count(), 0, 200));
    pollfd ready{the_agent ? the_agent->wake_fd() : -1, POLLIN, 0};
    ::poll(&ready, 1, slice);
    // Kept outside this frame: pushing them may raise a memory error.
    static std::vector<PointerEvent> events;
    events = the_agent ? the_agent->take_events() : std::vector<PointerEvent>{};
    // `left` was measured before the poll, so a wait whose time is up still polls once and
    // collects events. An empty table means the time ran out; only false makes sys.run stop.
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

int l_lcd_init(lua_State* L) {
  int width = static_cast<int>(luaL_checkinteger(L, 1));
  int height = static_cast<int>(luaL_checkinteger(L, 2));
  bool done = false;
  // Both arguments are checked before this call, so the Lua error for a bad one does not jump out
  // of the lambda.
  guarded(L, [&] { done = the_screen->init(width, height); });
  lua_pushboolean(L, done);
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
int l_lcd_flush(lua_State* L) {
  guarded(L, [] { the_screen->flush(); });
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
// Sends nothing, but reports the full length of argument 2 as written, so project code that
// compares the count carries on.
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

// Leaves the stack as it was: the new table sits below `package` and `loaded`, hence index -3,
// until lua_setglobal pops it. With also_loaded, require(name) returns the same table as the
// global.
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
  // The name is used as given: require("a.b") looks for "a.b.lua", with no dot turned into a
  // slash.
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "engine.files");
  const char* file = lua_pushfstring(L, "%s.lua", name);
  lua_pushvalue(L, -1);
  lua_rawget(L, -3);
  if (lua_isnil(L, -1)) {
    // A string instead of a loader tells require that this searcher found nothing; require adds it
    // to its own error message.
    lua_pushfstring(L, "no file '%s' in app.bin", file);
    return 1;
  }
  std::size_t size = 0;
  const char* bytes = lua_tolstring(L, -1, &size);
  const char* chunk = lua_pushfstring(L, "@%s", file);
  // A file that is there but does not compile raises, so require reports the syntax error and not
  // a missing module.
  if (luaL_loadbufferx(L, bytes, size, chunk, "t") != LUA_OK) return lua_error(L);
  lua_pushstring(L, file);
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

// Protected: the platform and the sandbox on a fresh state, the prelude
// run; the argument is a light userdata of the Files.
int l_setup(lua_State* L) {
  const auto& files = *static_cast<const Files*>(lua_touserdata(L, 1));
  // Must come first: the searchers and install_sandbox below alter tables that this call creates.
  luaL_openlibs(L);
  prepare_failure_record(L);
  lua_newtable(L);
  // The strings are copied into the state, so the contents of app.bin count against the memory
  // budget. l_search_image reads them from the registry.
  for (const auto& entry : files) {
    lua_pushlstring(L, entry.first.data(), entry.first.size());
    lua_pushlstring(L, entry.second.data(), entry.second.size());
    lua_rawset(L, -3);
  }
  lua_setfield(L, LUA_REGISTRYINDEX, "engine.files");
  // Preloaded modules, then Lua files of app.bin: no C modules.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  lua_createtable(L, 2, 0);
  lua_rawgeti(L, -2, 1);
  lua_rawseti(L, -2, 1);
  lua_pushcfunction(L, l_search_image);
  lua_rawseti(L, -2, 2);
  lua_setfield(L, -3, "searchers");
  lua_pop(L, 2);
  // The sandbox keeps a pointer to `files` for /luadb/ paths, so the map must outlive the state.
  if (!install_sandbox(L, kLogDir, files)) return luaL_error(L, "the run's directory cannot be opened");

  lua_register(L, "print", l_print);
  static const luaL_Reg log_functions[] = {
      {"debug", l_log<'D'>}, {"info", l_log<'I'>}, {"warn", l_log<'W'>}, {"error", l_log<'E'>}, {nullptr, nullptr}};
  static const luaL_Reg lcd_functions[] = {
      {"init", l_lcd_init}, {"clear", l_lcd_clear}, {"fill", l_lcd_fill}, {"flush", l_lcd_flush}, {nullptr, nullptr}};
  static const luaL_Reg uart_functions[] = {
      {"setup", l_uart_setup}, {"on", l_uart_on}, {"read", l_uart_read}, {"write", l_uart_write}, {nullptr, nullptr}};
  static const luaL_Reg rtos_functions[] = {{"bsp", l_bsp}, {nullptr, nullptr}};
  set_library(L, "log", log_functions, true);
  open_json(L);
  set_library(L, "lcd", lcd_functions, true);
  set_library(L, "uart", uart_functions, true);
  set_library(L, "rtos", rtos_functions, true);

  static const luaL_Reg platform[] = {{"now", l_now},           {"wait", l_wait},
                                      {"screen", l_screen},     {"handler", error_handler},
                                      {"fail", fail_in_coroutine}, {nullptr, nullptr}};
  // The size leaves out the array's terminating NUL, which Lua would reject as a stray character.
  if (luaL_loadbufferx(L, kPrelude, sizeof kPrelude - 1, "=platform", "t") != LUA_OK) return lua_error(L);
  lua_newtable(L);
  luaL_setfuncs(L, platform, 0);
  // The table of C functions arrives in the prelude as `...`. An error in it unwinds to the
  // lua_pcall in run_project.
  lua_call(L, 1, 0);
  return 0;
}

// The whole of file `path` in `bytes`, read in large blocks (a byte-wise
// stream read of a 64 MiB resource takes most of the packing time limit
// under the sanitizers); false with errno.
bool read_file(const std::string& path, std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  bytes.clear();
  std::vector<char> block(1 << 16);
  while (std::size_t got = std::fread(block.data(), 1, block.size(), file)) bytes.append(block.data(), got);
  const bool read = std::ferror(file) == 0;
  // fclose may change errno, so the read's value is saved across it. An empty file counts as
  // success and leaves `bytes` empty.
  const int error = errno;
  std::fclose(file);
  errno = error;
  return read;
}

// Writes `bytes` to a new file `path`; false with errno.
bool write_file(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int error = errno;
  // Data can sit in the stdio buffer until now, so a full disk may show up only here. If fwrite
  // had already failed, its errno is the one kept.
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  errno = error;
  return written;
}

// Reads the message only if it is a string, since converting a number allocates and could raise
// again. Exceptions stop here because they must not pass through Lua's C frames, and _Exit leaves
// without running destructors or exit handlers.
int on_panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
  try {
    log_text('E', "engine", std::string("unprotected Lua error: ") + message);
  } catch (...) {
  }
  std::_Exit(1);
}

}  // namespace

// Only stores a flag. l_wait sees it within about 200 ms, but Lua code that does not return to
// sys.run is not interrupted.
void request_end() { end_requested = true; }

// Compiles in a state of its own and runs nothing. The message is copied into a std::string before
// lua_close frees the Lua string behind it.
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
    report_message("main.lua not found in app.bin");
    return 1;
  }
  Budget budget;  // outlives the state
  lua_State* L = lua_newstate(budget_alloc, &budget);
  if (L == nullptr) {
    report_message("not enough memory");
    return 1;
  }
  lua_atpanic(L, on_panic);
  lua_pushcfunction(L, l_setup);
  lua_pushlightuserdata(L, const_cast<Files*>(&files));
  int status = lua_pcall(L, 1, 0, 0);
  if (status == LUA_OK) {
    // The handler goes below the chunk, so its index stays valid for lua_pcall. It runs at the
    // point of the error, before the stack unwinds.
    lua_pushcfunction(L, error_handler);
    int handler = lua_gettop(L);
    std::string text = skip_prefix(main->second);
    status = luaL_loadbufferx(L, text.data(), text.size(), "@main.lua", "t");
    if (status == LUA_OK) status = lua_pcall(L, 0, 0, handler);
  }
  // Flushed before the failure is reported, so an unfinished line of project output comes ahead of
  // it in the log.
  flush_project_output();
  if (status != LUA_OK) report_failure(L, status);
  // Closing runs the remaining finalizers, which may still call lcd functions, so the two pointers
  // are cleared only afterwards.
  lua_close(L);
  the_screen = nullptr;
  the_agent = nullptr;
  return status == LUA_OK ? 0 : 1;
}

int pack(const std::string& dir, const std::string& out) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      struct stat st{};
      // stat follows links, so a link to a regular file is packed under the link's name; folders
      // and entries that stat cannot reach are skipped.
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
  } else {
    log_line('E', "pack", "cannot read " + dir);
    return 1;
  }
  // readdir gives no fixed order; sorting makes the same files produce the same image.
  std::sort(names.begin(), names.end());
  std::string image = "QLDB";
  // Appends the low `bytes` bytes of `v`, lowest first: 300 in 4 bytes becomes 2C 01 00 00.
  auto put = [&image](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) image.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(names.size(), 4);
  std::size_t total = 0;
  for (const auto& name : names) {
    std::string bytes;
    if (!read_file(dir + "/" + name, bytes)) {
      log_line('E', "pack", "cannot read " + name + ": " + std::strerror(errno));
      return 1;
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0) {
      // A syntax error ends packing before anything is written, so an earlier image at `out` stays
      // as it was.
      std::string message = check_syntax(name, bytes);
      if (!message.empty()) {
        log_line('E', "pack", message);
        return 1;
      }
    }
    // Each entry is a 2-byte name length, the name, a 4-byte size and the contents: "main.lua"
    // with 10 bytes takes 2 + 8 + 4 + 10 = 24.
    put(name.size(), 2);
    image += name;
    put(bytes.size(), 4);
    image += bytes;
    total += bytes.size();
  }
  // The image is written beside `out` and renamed over it, so a reader finds the old image or the
  // complete new one, not a partial write.
  std::string temporary = out + ".tmp";
  if (!write_file(temporary, image) || std::rename(temporary.c_str(), out.c_str()) != 0) {
    log_line('E', "pack", "cannot write " + out + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    return 1;
  }
  log_line('I', "pack", "packed " + std::to_string(names.size()) + " files (" + std::to_string(total) + " bytes)");
  return 0;
}

// On false `files` may already hold the entries read before the failure, so a caller should use it
// only after true.
bool read_image(const std::string& path, Files& files) {
  std::string image;
  if (!read_file(path, image)) return false;
  std::size_t at = 0;
  auto get = [&](int bytes, std::uint64_t& v) {
    if (at + bytes > image.size()) return false;
    v = 0;
    // The cast to unsigned char prevents sign extension: a byte C8 must add 200, not a negative
    // value that sets all higher bits.
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(image[at + i])} << (8 * i);
    at += bytes;
    return true;
  };
  if (image.compare(0, 4, "QLDB") != 0) return false;
  at = 4;
  std::uint64_t count = 0;
  if (!get(4, count)) return false;
  // Nothing is reserved from `count`; a count larger than the image holds fails at the first entry
  // that is cut short.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t name_size = 0, size = 0;
    if (!get(2, name_size) || at + name_size > image.size()) return false;
    std::string name = image.substr(at, name_size);
    at += name_size;
    if (!get(4, size) || at + size > image.size()) return false;
    // If a name occurs twice, the later entry replaces the earlier one.
    files[name] = image.substr(at, size);
    at += size;
  }
  return true;
}

}  // namespace engine
