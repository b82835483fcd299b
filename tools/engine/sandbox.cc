#include "sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "log.h"

// Lua raises errors with longjmp: no function below keeps an object with a
// destructor alive across a Lua call that may raise.

namespace engine {
namespace {

int run_fd = -1;           // the run's directory, O_PATH
std::string log_dir_name;  // first component refused to project code

// Why `path` may not be resolved beneath the run, or null.
const char* refusal(std::string_view path) {
  if (path.empty()) return "empty path";
  if (path.find('\0') != std::string_view::npos) return "NUL in path";
  if (path.front() == '/') return "absolute path";
  bool first = true;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return "\"..\" in path";
    if (!part.empty() && part != ".") {
      if (first && part == log_dir_name) return "the engine's log directory";
      first = false;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return nullptr;
}

[[noreturn]] void refuse(lua_State* L, const char* path, const char* why) {
  luaL_error(L, "path '%s' refused: %s", path, why);
  __builtin_unreachable();
}

// The checked path argument `arg`.
const char* path_arg(lua_State* L, int arg) {
  std::size_t size = 0;
  const char* path = luaL_checklstring(L, arg, &size);
  if (const char* why = refusal(std::string_view(path, size))) refuse(L, path, why);
  return path;
}

// openat2 beneath the run: a descriptor, or -1 with errno.
int open_beneath(const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // EAGAIN: a rename raced the lookup; the kernel asks to try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, run_fd, path, &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return static_cast<int>(fd);
}

// After a failed open_beneath: a Lua error when the path left the run
// (a link out of it, a magic link), else nil, message and errno.
int open_failed(lua_State* L, const char* path) {
  if (errno == EXDEV) refuse(L, path, "it leaves the run");
  if (errno == ELOOP) refuse(L, path, "too many or magic links");
  return luaL_fileresult(L, 0, path);
}

// fopen's flags for a Lua mode ("r", "w+", "ab", ...), or -1.
int mode_flags(const char* mode) {
  int flags = 0;
  switch (*mode++) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  if (*mode == '+') {
    flags = (flags & ~O_ACCMODE) | O_RDWR;
    ++mode;
  }
  if (std::strspn(mode, "b") != std::strlen(mode)) return -1;
  return flags;
}

int close_stream(lua_State* L) {
  auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return luaL_fileresult(L, std::fclose(stream->f) == 0, nullptr);
}

// io.open: a file handle, or nil, message and errno.
int l_open(lua_State* L) {
  const char* path = path_arg(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  int flags = mode_flags(mode);
  luaL_argcheck(L, flags >= 0, 2, "invalid mode");
  // The handle exists before the file is opened, so a failed allocation
  // leaves no descriptor behind; until then it reads as closed.
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  stream->f = nullptr;
  stream->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  int fd = open_beneath(path, flags, 0666);
  if (fd < 0) return open_failed(L, path);
  stream->f = ::fdopen(fd, mode);
  if (stream->f == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
    return luaL_fileresult(L, 0, path);
  }
  stream->closef = close_stream;
  return 1;
}

// Opens `path` with `mode` like io.open, raising the standard message
// when it cannot be opened; leaves the handle on the stack.
void open_or_raise(lua_State* L, int path_index, const char* mode) {
  lua_pushcfunction(L, l_open);
  lua_pushvalue(L, path_index);
  lua_pushstring(L, mode);
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) luaL_error(L, "%s", lua_tostring(L, -1));
  lua_pop(L, 1);
}

// The iterator io.lines returns for a file name: the handle's own, and the
// file closed at its end, as the standard one does.
int lines_step(lua_State* L) {
  int base = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, LUA_MULTRET);
  if (lua_gettop(L) > base && lua_isnil(L, base + 1)) {
    auto* stream = static_cast<luaL_Stream*>(luaL_testudata(L, lua_upvalueindex(2), LUA_FILEHANDLE));
    if (stream != nullptr && stream->closef != nullptr) {
      lua_getfield(L, lua_upvalueindex(2), "close");
      lua_pushvalue(L, lua_upvalueindex(2));
      lua_call(L, 1, 0);
    }
  }
  return lua_gettop(L) - base;
}

int l_lines(lua_State* L) {
  int args = lua_gettop(L);
  if (lua_isnoneornil(L, 1)) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
  }
  path_arg(L, 1);
  open_or_raise(L, 1, "r");
  int handle = lua_gettop(L);
  luaL_checkstack(L, args + 2, "too many arguments");
  lua_getfield(L, handle, "lines");
  lua_pushvalue(L, handle);
  for (int i = 2; i <= args; ++i) lua_pushvalue(L, i);
  lua_call(L, args, 1);
  lua_pushvalue(L, handle);
  lua_pushcclosure(L, lines_step, 2);
  lua_pushnil(L);
  lua_pushnil(L);
  lua_pushvalue(L, handle);
  return 4;
}

// io.input / io.output: a file name is opened through the check first.
template <char Mode>
int l_default_file(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    path_arg(L, 1);
    const char mode[2] = {Mode, 0};
    open_or_raise(L, 1, mode);
    lua_replace(L, 1);
  }
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// The directory that holds `path` (opened beneath the run; the run itself
// for a plain name) and the name within it, pushed as a Lua string.
int open_parent(lua_State* L, const char* path) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::size_t slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == ".") refuse(L, path, "not a file name");
  lua_pushlstring(L, name.data(), name.size());
  if (slash == std::string_view::npos) return run_fd;
  lua_pushlstring(L, text.data(), slash);
  int fd = open_beneath(lua_tostring(L, -1), O_PATH | O_DIRECTORY, 0);
  int error = errno;
  lua_pop(L, 1);
  errno = error;
  return fd;
}

void close_parent(int fd) {
  if (fd >= 0 && fd != run_fd) ::close(fd);
}

int l_remove(lua_State* L) {
  const char* path = path_arg(L, 1);
  int parent = open_parent(L, path);
  if (parent < 0) return open_failed(L, path);
  const char* name = lua_tostring(L, -1);
  int rc = ::unlinkat(parent, name, 0);
  if (rc != 0 && errno == EISDIR) rc = ::unlinkat(parent, name, AT_REMOVEDIR);
  int error = errno;
  close_parent(parent);
  errno = error;
  return luaL_fileresult(L, rc == 0, path);
}

int l_rename(lua_State* L) {
  const char* from = path_arg(L, 1);
  const char* to = path_arg(L, 2);
  int from_parent = open_parent(L, from);
  if (from_parent < 0) return open_failed(L, from);
  int to_parent = open_parent(L, to);
  if (to_parent < 0) {
    int error = errno;
    close_parent(from_parent);
    errno = error;
    return open_failed(L, to);
  }
  int rc = ::renameat(from_parent, lua_tostring(L, -2), to_parent, lua_tostring(L, -1));
  int error = errno;
  close_parent(from_parent);
  close_parent(to_parent);
  errno = error;
  return luaL_fileresult(L, rc == 0, from);
}

// io.fileSize: the size of a file of the run, 0 when there is none.
int l_file_size(lua_State* L) {
  const char* path = path_arg(L, 1);
  int fd = open_beneath(path, O_PATH, 0);
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) return open_failed(L, path);
  struct stat st {};
  bool found = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  lua_pushinteger(L, found ? static_cast<lua_Integer>(st.st_size) : 0);
  return 1;
}

// load: text chunks only; the project's globals unless it names an
// environment, as the standard load does.
int l_load(lua_State* L) {
  int args = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  if (args >= 2) {
    lua_pushvalue(L, 2);
  } else {
    lua_pushnil(L);
  }
  lua_pushliteral(L, "t");
  if (args >= 4) lua_pushvalue(L, 4);
  lua_call(L, args >= 4 ? 4 : 3, LUA_MULTRET);
  return lua_gettop(L) - args;
}

// What project code writes to io.stdout / io.stderr: complete lines become
// log lines; a line that grows past kMaxPending is cut there.
struct ProjectStream {
  char level;
  std::string pending;
  FILE* file = nullptr;
};
constexpr std::size_t kMaxPending = 4096;
ProjectStream project_out{'I', {}};
ProjectStream project_err{'W', {}};

void emit(ProjectStream& stream, std::size_t size) {
  log_text(stream.level, "user.print", std::string_view(stream.pending).substr(0, size));
}

ssize_t stream_write(void* cookie, const char* data, std::size_t size) {
  auto& stream = *static_cast<ProjectStream*>(cookie);
  try {
    stream.pending.append(data, size);
    std::size_t feed;
    while ((feed = stream.pending.find('\n')) != std::string::npos) {
      emit(stream, feed);
      stream.pending.erase(0, feed + 1);
    }
    while (stream.pending.size() >= kMaxPending) {
      emit(stream, kMaxPending);
      stream.pending.erase(0, kMaxPending);
    }
  } catch (...) {
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// Points the Lua handle io.<name> at `stream`.
bool redirect(lua_State* L, const char* name, ProjectStream& stream) {
  if (stream.file == nullptr) {
    cookie_io_functions_t functions{nullptr, stream_write, nullptr, nullptr};
    stream.file = ::fopencookie(&stream, "w", functions);
    if (stream.file == nullptr) return false;
    std::setvbuf(stream.file, nullptr, _IONBF, 0);
  }
  lua_getglobal(L, "io");
  lua_getfield(L, -1, name);
  auto* handle = static_cast<luaL_Stream*>(luaL_testudata(L, -1, LUA_FILEHANDLE));
  if (handle != nullptr) handle->f = stream.file;
  lua_pop(L, 2);
  return handle != nullptr;
}

void set_field(lua_State* L, const char* table, const char* name, lua_CFunction function, bool keep_old) {
  lua_getglobal(L, table);
  if (function == nullptr) {
    lua_pushnil(L);
  } else {
    if (keep_old) lua_getfield(L, -1, name);
    lua_pushcclosure(L, function, keep_old ? 1 : 0);
  }
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

bool install_sandbox(lua_State* L, const std::string& log_dir) {
  log_dir_name = log_dir;
  if (run_fd < 0) run_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (run_fd < 0) return false;
  if (!redirect(L, "stdout", project_out) || !redirect(L, "stderr", project_err)) return false;

  lua_pushnil(L);
  lua_setglobal(L, "debug");
  for (const char* name : {"dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "load");
  lua_pushcclosure(L, l_load, 1);
  lua_setglobal(L, "load");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_pushnil(L);
  lua_setfield(L, -2, "debug");
  lua_pop(L, 1);
  for (const char* name : {"loadlib", "cpath", "searchpath"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);

  set_field(L, "string", "dump", nullptr, false);
  for (const char* name : {"execute", "exit", "getenv", "tmpname"}) set_field(L, "os", name, nullptr, false);
  set_field(L, "os", "remove", l_remove, false);
  set_field(L, "os", "rename", l_rename, false);
  for (const char* name : {"popen", "tmpfile"}) set_field(L, "io", name, nullptr, false);
  set_field(L, "io", "open", l_open, false);
  set_field(L, "io", "lines", l_lines, true);
  set_field(L, "io", "input", l_default_file<'r'>, true);
  set_field(L, "io", "output", l_default_file<'w'>, true);
  set_field(L, "io", "fileSize", l_file_size, false);
  return true;
}

void flush_project_output() {
  for (ProjectStream* stream : {&project_out, &project_err}) {
    if (stream->file != nullptr) std::fflush(stream->file);
    if (!stream->pending.empty()) emit(*stream, stream->pending.size());
    stream->pending.clear();
  }
}

}  // namespace engine
