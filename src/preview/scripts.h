// The Lua the service puts into a previewed project (see harness.lua,
// input_guard.lua and page_hook.lua beside this file): each one line.
#pragma once

#include <string_view>

namespace preview {

std::string_view preview_harness();
std::string_view input_guard();
// What replaces every kPageSwitch in demo_ui.lua.
std::string_view page_hook();
inline constexpr std::string_view kPageSwitch = "function() s.page(i) end";

}  // namespace preview
