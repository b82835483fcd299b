// The source check of a preview: every Lua file UTF-8, `main.lua` defines
// PROJECT and VERSION and calls sys.run(, and the flashing tool's project
// analysis examined every Lua file and reports its syntax errors.
//
// Runs on the run thread; writes `lua/` and `quelor-project.toml` into the
// work directory and runs the flashing tool there.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace preview {

// The validation result: "status" "passed" or "failed" with
// "filesChecked", "entryErrors", "syntaxErrors" and "externalModules";
// any failure of the check itself becomes the "unavailable" form. Never
// throws.
common::json validate(const std::filesystem::path& work_dir, const std::map<std::string, std::string_view>& files,
                      const std::filesystem::path& tool, const std::atomic<bool>& stop,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(15'000));

// Writes a file of the run's work directory. The directory is scratch
// space, removed when the run ends: no temporary name and no flush.
void write_work_file(const std::filesystem::path& path, std::string_view bytes);

// `text` with every long comment, line comment, long string and quoted
// string replaced by one space.
std::string clean_lua(std::string_view text);

// The entry errors of a main.lua text (leading U+FEFF already removed).
std::vector<std::string> entry_errors(std::string_view main_text);

}  // namespace preview
