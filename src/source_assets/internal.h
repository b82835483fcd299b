// Helpers shared by the files of the resource cache. Internal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "source_assets/source_assets.h"

namespace source_assets::detail {

std::filesystem::path cache_dir(const std::filesystem::path& root);

// 64 characters of 0-9 and a-f.
bool is_digest(std::string_view text);

// `transfer` with the choice whether a partial file at least as long as
// the size may be deleted as stale: only callers holding the workspace
// write lock may; the others treat it as offset 0 and leave it alone.
common::json transfer(const std::filesystem::path& root, std::string_view digest, std::uint64_t size,
                      const std::optional<Chunk>& chunk, const FreeSpace& free_space, bool cleanup_stale);

// The whole file, or nullopt when it does not exist; other errors throw.
std::optional<std::string> read_if_present(const std::filesystem::path& path);

}  // namespace source_assets::detail
