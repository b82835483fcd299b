// Flattening: maps a project's file tree onto the device's script area
// ("/luadb"), a flat file system without folders whose names hold at most
// 31 bytes. Nested Lua files also get a dotted alias (lib/util.lua ->
// lib.util.lua) so that both `require "util"` and `require "lib.util"`
// find them.
//
// Pure; safe from any thread. The flat map borrows the contents of the
// file map it was built from, which must outlive it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "project/source.h"

namespace project {

inline constexpr std::size_t kMaxFlatNameBytes = 31;

// Flat name -> content of the project file, in byte-wise name order. No
// two names are equal after full Unicode lower-casing.
using FlatFiles = std::map<std::string, std::string_view>;

// Flattens `files` (Source::files). A base name over kMaxFlatNameBytes:
// "/luadb 文件名超过 31 字节：{path}"; two base names equal after
// lower-casing: "/luadb 文件名冲突：{path of the later file}". Aliases
// never fail: a long, ambiguous or already taken alias is dropped.
FlatFiles flatten(const FileMap& files);

}  // namespace project
