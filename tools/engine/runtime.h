// The engine's Lua runtime: one Lua 5.4 state on one thread, with a small
// platform library (sys scheduler and messages, log, json, io.fileSize, a
// replaceable uart stub, the lcd display, rtos) and a sandbox (no
// commands, no C modules, relative file paths only).
#pragma once

#include <map>
#include <string>

namespace engine {

class Agent;
class Screen;

using Files = std::map<std::string, std::string>;  // app.bin: name -> bytes

// Packs the regular files of `dir` into `out` (QLDB); returns the exit
// status (0, or 1 after an E/pack line).
int pack(const std::string& dir, const std::string& out);

// Reads a QLDB image; false when it is not one.
bool read_image(const std::string& path, Files& files);

// Runs main.lua of `files` with sys.run until it ends; the exit status.
int run_project(const Files& files, Screen& screen, Agent* agent);

// Compiles `bytes` as Lua (skipping a BOM and a first "#" line) under
// `name`; empty on success, else the message.
std::string check_syntax(const std::string& name, const std::string& bytes);

// Set by SIGTERM: the project ends at the next wait.
void request_end();

}  // namespace engine
