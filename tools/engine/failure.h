// A run's uncaught Lua error, reported as a device does: the message on one
// "E/user.sys" line (a line of its own for each line of the message), then
// the traceback of where it was raised, once, as bare lines
// ("stack traceback:" and tab-indented frames). One Lua state on one
// thread: the record below belongs to it.
#pragma once

struct lua_State;

namespace engine {

// Makes the state ready to record failures; before any project code.
void prepare_failure_record(lua_State* L);

// Message handler for lua_pcall and xpcall: records the error value with
// the traceback of the raising function and returns the value unchanged.
// A value recorded already (raised again on its way out) keeps its record.
int error_handler(lua_State* L);

// P.fail(co, value): records `value` with the traceback of the dead
// coroutine `co` and raises `value` in the calling thread.
int fail_in_coroutine(lua_State* L);

// After a pcall that returned `status` (not LUA_OK) with the error value
// on top: logs the message and, when recorded for that value, the
// traceback. A memory error is "not enough memory" alone.
void report_failure(lua_State* L, int status);

// Logs `message` as the run's failure with no traceback.
void report_message(const char* message);

}  // namespace engine
