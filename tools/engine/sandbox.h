// What project Lua may reach of the platform. Installed on a fresh state
// before any project code runs; one Lua state on one thread.
//
// Project code gets no `debug` library, no binary chunks (`load` is text
// only, `string.dump` is gone), no C modules, no commands, no environment
// and no process exit. Every file operation (`io.open`, `io.lines`,
// `io.input`, `io.output`, `os.remove`, `os.rename`, `io.fileSize`) goes
// through C that resolves the path beneath the run's directory with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): an absolute path, a
// ".." component, a symbolic link leaving the run or the engine's own log
// directory is a Lua error. `io.stdout` and `io.stderr` write log lines
// like `print`, so project output never reaches the engine's streams raw.
#pragma once

#include <string>

struct lua_State;

namespace engine {

// Takes the run's directory (the working directory) and `log_dir`, a
// single component beneath it that project code may not touch; replaces
// the unsafe library functions of `L`. False when the directory cannot be
// opened.
bool install_sandbox(lua_State* L, const std::string& log_dir);

// Emits what project code wrote to io.stdout/io.stderr without a final
// line break; called when the run ends.
void flush_project_output();

}  // namespace engine
