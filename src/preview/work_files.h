// Small pieces the preview's analysis and run share while they set up a
// work folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace preview {

// The UTF-8 byte order mark a script may begin with.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Creates `dir`; an existing one is fine.
inline void make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::create_directory(dir, ec) && ec) throw common::Error(ec.message());
}

}  // namespace preview
