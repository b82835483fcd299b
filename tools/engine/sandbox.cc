#include "sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "disk.h"
#include "log.h"

// Lua raises errors with longjmp: no function below keeps an object with a
// destructor alive across a Lua call that may raise.

namespace engine {
namespace {

int run_fd = -1;           // the run's directory, O_PATH
std::string log_dir_name;  // first component refused to project code
const std::map<std::string, std::string>* packed_files = nullptr;  // app.bin

// Where a path given to a file function leads.
struct Place {
  enum Kind { kRun, kPacked, kRefused } kind;
  std::string_view path;  // beneath the run (kRun), the packed name (kPacked)
  const char* why;        // kRefused
};

constexpr std::string_view kScriptArea = "/luadb/";

// Device paths: the folders the service stages resources in, beneath the
// run under the same name.
bool device_folder(std::string_view& path) {
  for (std::string_view folder : {"/sd", "/little_flash"}) {
    if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/')) {
      path.remove_prefix(1);
      return true;
    }
  }
  return false;
}

Place place_of(std::string_view path) {
  if (path.empty()) return {Place::kRefused, path, "empty path"};
  if (path.find('\0') != std::string_view::npos) return {Place::kRefused, path, "NUL in path"};
  if (path.starts_with(kScriptArea)) return {Place::kPacked, path.substr(kScriptArea.size()), nullptr};
  if (path.front() == '/' && !device_folder(path)) {
    return {Place::kRefused, path, "absolute path outside /sd/, /little_flash/ and /luadb/"};
  }
  bool first = true;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") return {Place::kRefused, path, "\"..\" in path"};
    if (!part.empty() && part != ".") {
      if (first && part == log_dir_name) return {Place::kRefused, path, "the engine's log directory"};
      first = false;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return {Place::kRun, path, nullptr};
}

// What a file function returns for a path it refuses: nil, the reason
// and EACCES, as for a file the system does not let it open.
int refused(lua_State* L, const char* path, const char* why) {
  lua_pushnil(L);
  lua_pushfstring(L, "path '%s' refused: %s", path, why);
  lua_pushinteger(L, EACCES);
  return 3;
}

// Why project code may not change what `place` names, or null.
const char* unchangeable(const Place& place) {
  if (place.kind == Place::kRefused) return place.why;
  if (place.kind == Place::kPacked) return "the script area /luadb/ is read-only";
  return nullptr;
}

// Whether `path` beneath the run names a device folder itself ("sd",
// "/sd/", "./little_flash").
bool names_device_folder(std::string_view path) {
  std::string_view only;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      if (!only.empty()) return false;
      only = part;
    }
    at = slash + 1;
  }
  return only == "sd" || only == "little_flash";
}

// Why project code may not remove or rename what `place` names, or null:
// the device folders stay, as a device's volumes do.
const char* unremovable(const Place& place) {
  if (const char* why = unchangeable(place)) return why;
  if (names_device_folder(place.path)) return "a device folder stays where it is";
  return nullptr;
}

// The place of path argument `arg`.
Place place_arg(lua_State* L, int arg) {
  std::size_t size = 0;
  const char* path = luaL_checklstring(L, arg, &size);
  return place_of(std::string_view(path, size));
}

// openat2 beneath the run: a descriptor, or -1 with errno.
int open_beneath(std::string_view path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The view ends where its Lua string does, or within it at a "/": a
  // copy gives the system its terminator.
  char name[PATH_MAX];
  if (path.size() >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path.copy(name, path.size());
  name[path.size()] = 0;
  long fd = -1;
  // EAGAIN: a rename raced the lookup; the kernel asks to try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, run_fd, name, &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return static_cast<int>(fd);
}

// After a failed open_beneath: refused when the path left the run (a link
// out of it, a magic link), else nil, message and errno.
int open_failed(lua_State* L, const char* path) {
  if (errno == EXDEV) return refused(L, path, "it leaves the run");
  if (errno == ELOOP) return refused(L, path, "too many or magic links");
  return luaL_fileresult(L, 0, path);
}

// A file of app.bin, read from the engine's copy of it.
struct PackedReader {
  const std::string* bytes;
  std::size_t at;
};

ssize_t packed_read(void* cookie, char* data, std::size_t size) {
  auto& reader = *static_cast<PackedReader*>(cookie);
  std::size_t n = std::min(size, reader.bytes->size() - reader.at);
  std::memcpy(data, reader.bytes->data() + reader.at, n);
  reader.at += n;
  return static_cast<ssize_t>(n);
}

int packed_seek(void* cookie, off64_t* offset, int whence) {
  auto& reader = *static_cast<PackedReader*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(reader.at)
                                                             : static_cast<off64_t>(reader.bytes->size());
  off64_t at = 0;
  if (__builtin_add_overflow(base, *offset, &at) || at < 0 || at > static_cast<off64_t>(reader.bytes->size())) {
    errno = EINVAL;
    return -1;
  }
  reader.at = static_cast<std::size_t>(at);
  *offset = at;
  return 0;
}

int packed_close(void* cookie) {
  delete static_cast<PackedReader*>(cookie);
  return 0;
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

// The bytes of app.bin's file `name`, or null.
const std::string* packed_file(std::string_view name) {
  if (packed_files == nullptr) return nullptr;
  for (const auto& [packed_name, bytes] : *packed_files) {
    if (packed_name == name) return &bytes;
  }
  return nullptr;
}

// The stream of /luadb/<name>, or null with errno.
FILE* open_packed(std::string_view name) {
  const std::string* bytes = packed_file(name);
  if (bytes == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  auto* reader = new (std::nothrow) PackedReader{bytes, 0};
  if (reader == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  FILE* file = ::fopencookie(reader, "r", {packed_read, nullptr, packed_seek, packed_close});
  if (file == nullptr) delete reader;
  return file;
}

// Whether the folder that would hold a new file `path` is there.
bool parent_exists(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return true;
  int fd = open_beneath(path.substr(0, slash), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The descriptor of a file beneath the run, or -1 with errno. With the
// budget used up, a file that would be new is not made: ENOSPC, as a
// file system out of space or inodes answers.
int open_counted(std::string_view path, int flags) {
  if (!(flags & O_CREAT) || new_file_fits()) return open_beneath(path, flags, 0666);
  int fd = open_beneath(path, flags & ~O_CREAT, 0);
  if (fd < 0 && errno == ENOENT && parent_exists(path)) {
    tell_budget_used_up();
    errno = ENOSPC;
  }
  return fd;
}

// The stream of a file beneath the run, or null with errno.
FILE* open_run_file(std::string_view path, int flags, const char* mode) {
  int fd = open_counted(path, flags);
  return fd < 0 ? nullptr : counted_stream(fd, flags, mode);
}

// io.open: a file handle, or nil, message and errno.
int l_open(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  Place place = place_arg(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  int flags = mode_flags(mode);
  luaL_argcheck(L, flags >= 0, 2, "invalid mode");
  if (place.kind == Place::kRefused || (place.kind == Place::kPacked && flags != O_RDONLY)) {
    return refused(L, path, unchangeable(place));
  }
  // The handle exists before the file is opened, so a failed allocation
  // leaves no descriptor behind; until then it reads as closed.
  auto* stream = static_cast<luaL_Stream*>(lua_newuserdatauv(L, sizeof(luaL_Stream), 0));
  stream->f = nullptr;
  stream->closef = nullptr;
  luaL_setmetatable(L, LUA_FILEHANDLE);
  FILE* file = place.kind == Place::kPacked ? open_packed(place.path) : open_run_file(place.path, flags, mode);
  if (file == nullptr) return place.kind == Place::kRun ? open_failed(L, path) : luaL_fileresult(L, 0, path);
  stream->f = file;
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
  luaL_checkstring(L, 1);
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

// The directory that holds `path` beneath the run (the run itself for a
// plain name) and the name within it, pushed as a Lua string; -1 with
// errno when the directory cannot be opened, -2 when `path` names no file.
int open_parent(lua_State* L, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == ".") return -2;
  lua_pushlstring(L, name.data(), name.size());
  if (slash == std::string_view::npos) return run_fd;
  return open_beneath(path.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

void close_parent(int fd) {
  if (fd >= 0 && fd != run_fd) ::close(fd);
}

// A failed open_parent, as its file function returns it.
int parent_failed(lua_State* L, const char* path, int fd) {
  return fd == -2 ? refused(L, path, "not a file name") : open_failed(L, path);
}

int l_remove(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  Place place = place_arg(L, 1);
  if (const char* why = unremovable(place)) return refused(L, path, why);
  int parent = open_parent(L, place.path);
  if (parent < 0) return parent_failed(L, path, parent);
  const char* name = lua_tostring(L, -1);
  struct stat st {};
  bool seen = ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  int rc = ::unlinkat(parent, name, 0);
  if (rc != 0 && errno == EISDIR) rc = ::unlinkat(parent, name, AT_REMOVEDIR);
  int error = errno;
  close_parent(parent);
  if (rc == 0 && seen) unlinked(st);
  errno = error;
  return luaL_fileresult(L, rc == 0, path);
}

int l_rename(lua_State* L) {
  const char* from = luaL_checkstring(L, 1);
  const char* to = luaL_checkstring(L, 2);
  Place from_place = place_arg(L, 1);
  Place to_place = place_arg(L, 2);
  if (const char* why = unremovable(from_place)) return refused(L, from, why);
  if (const char* why = unremovable(to_place)) return refused(L, to, why);
  int from_parent = open_parent(L, from_place.path);
  if (from_parent < 0) return parent_failed(L, from, from_parent);
  int to_parent = open_parent(L, to_place.path);
  if (to_parent < 0) {
    int error = errno;
    close_parent(from_parent);
    errno = error;
    return parent_failed(L, to, to_parent);
  }
  // A file the rename replaces stops counting, unless it is the file
  // renamed (another name of it).
  struct stat from_st {}, to_st {};
  bool replaces = ::fstatat(to_parent, lua_tostring(L, -1), &to_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  ::fstatat(from_parent, lua_tostring(L, -2), &from_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  (from_st.st_dev != to_st.st_dev || from_st.st_ino != to_st.st_ino);
  int rc = ::renameat(from_parent, lua_tostring(L, -2), to_parent, lua_tostring(L, -1));
  int error = errno;
  if (rc == 0 && replaces) unlinked(to_st);
  close_parent(from_parent);
  close_parent(to_parent);
  errno = error;
  return luaL_fileresult(L, rc == 0, from);
}

// io.fileSize: the size of a file of the run or of app.bin; 0 when there
// is none, or none that project code may see.
int l_file_size(lua_State* L) {
  Place place = place_arg(L, 1);
  lua_Integer size = 0;
  if (place.kind == Place::kPacked) {
    if (const std::string* bytes = packed_file(place.path)) size = static_cast<lua_Integer>(bytes->size());
  } else if (place.kind == Place::kRun) {
    int fd = open_beneath(place.path, O_PATH, 0);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) size = static_cast<lua_Integer>(st.st_size);
    if (fd >= 0) ::close(fd);
  }
  lua_pushinteger(L, size);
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

void emit(ProjectStream& stream, std::string_view line) { log_text(stream.level, "user.print", line); }

// Each byte is looked at once, and only an unfinished line is kept.
ssize_t stream_write(void* cookie, const char* data, std::size_t size) {
  auto& stream = *static_cast<ProjectStream*>(cookie);
  try {
    std::string_view rest(data, size);
    while (!rest.empty()) {
      std::size_t room = kMaxPending - stream.pending.size();
      std::size_t feed = rest.substr(0, room + 1).find('\n');
      std::string_view piece = rest.substr(0, feed == std::string_view::npos ? room : feed);
      if (feed == std::string_view::npos && piece.size() < room) {
        stream.pending.append(piece);
        break;
      }
      if (stream.pending.empty()) {
        emit(stream, piece);
      } else {
        stream.pending.append(piece);
        emit(stream, stream.pending);
        stream.pending.clear();
      }
      rest.remove_prefix(piece.size() + (feed == std::string_view::npos ? 0 : 1));
    }
  } catch (...) {
    errno = ENOMEM;
    return 0;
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

bool install_sandbox(lua_State* L, const std::string& log_dir, const std::map<std::string, std::string>& image) {
  log_dir_name = log_dir;
  packed_files = &image;
  if (run_fd < 0) run_fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (run_fd < 0) return false;
  // The device folders are there as on a device with a card in; what the
  // service staged in them stays.
  for (const char* folder : {"sd", "little_flash"}) ::mkdirat(run_fd, folder, 0777);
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
    try {
      if (!stream->pending.empty()) emit(*stream, stream->pending);
    } catch (...) {
    }
    stream->pending.clear();
  }
}

}  // namespace engine
