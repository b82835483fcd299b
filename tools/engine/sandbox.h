// What project Lua may reach of the platform. Installed on a fresh state
// before any project code runs; one Lua state on one thread.
//
// Project code gets no `debug` library, no binary chunks (`load` is text
// only, `string.dump` is gone), no C modules, no commands, no environment
// and no process exit. Every file operation (`io.open`, `io.lines`,
// `io.input`, `io.output`, `os.remove`, `os.rename`, `io.fileSize`) goes
// through C that resolves the path beneath the run's directory with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). The device folders
// "/sd/" and "/little_flash/" lie beneath the run under their own names;
// "/luadb/<name>" reads app.bin's file of that name. Any other absolute
// path, a ".." component, a symbolic link leaving the run or the engine's
// own log directory is refused: nil, "path '...' refused: ..." and EACCES
// (io.lines, io.input and io.output raise that message, as they do for a
// file that cannot be opened). Both device folders exist from the start,
// and neither can be removed or renamed. What project files hold on disk
// counts against the run's disk budget (disk.h); past it a write fails as
// on a full disk.
// `io.stdout` and `io.stderr` write log lines like `print`, so project
// output never reaches the engine's streams raw.
#pragma once

#include <map>
#include <string>

struct lua_State;

namespace engine {

// Takes the run's directory (the working directory), `log_dir`, a single
// component beneath it that project code may not touch, and the files of
// app.bin (which must outlive `L`); makes the device folders when they
// are missing and replaces the unsafe library functions of `L`. False when
// the directory cannot be opened.
bool install_sandbox(lua_State* L, const std::string& log_dir, const std::map<std::string, std::string>& image);

// Emits what project code wrote to io.stdout/io.stderr without a final
// line break; called when the run ends.
void flush_project_output();

}  // namespace engine
