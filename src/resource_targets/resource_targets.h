// Resource target inference: reads the string literals of a project's Lua
// files to decide where on the device each asset file belongs. An asset
// named by exactly one absolute device path (and nothing else) moves into
// the device resources; one with several candidates keeps them as its
// targets. Deterministic (every set is ordered) and pure; safe from any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "project/source.h"
#include "resource_targets/scan.h"

namespace resource_targets {

using Targets = std::map<std::string, std::vector<std::string>>;

// True when the text after the last "." of `path` (anywhere in it) is,
// ASCII-lower-cased, one of png jpg jpeg gif bmp webp svg krv mp4 mp3 wav
// ogg ttf otf bin dat.
bool asset(std::string_view path);

// Scans the Lua files of `files`, moves the assets meant for exactly one
// device path from `files` into `resources` (keyed as the script spells
// the path, without its leading "/") and returns the candidate targets of
// the others. Never fails: unreadable or unterminated text only ends the
// scan of that file.
Targets infer(project::FileMap& files, project::FileMap& resources);

// The same in two steps, for a caller that sees each file once: `add`
// takes the references of one project file (only a ".lua" path whose text
// is valid UTF-8 counts), then `infer` with every file's references reads
// no content of `files` (the assets it moves keep theirs).
void add(std::string_view path, std::string_view content, References& refs);
Targets infer(References refs, project::FileMap& files, project::FileMap& resources);

}  // namespace resource_targets
