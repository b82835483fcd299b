// Where the service keeps its files and finds its tools.
#pragma once

#include <filesystem>
#include <optional>

namespace service {

// $HOME/Library/Application Support/Quelor Studio/Workspace; throws
// "找不到用户目录。" when HOME is not set.
std::filesystem::path default_state();

// The same path written differently? Compares element by element, with
// empty elements (a trailing separator) and "." elements dropped.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The sibling "tls" of the default state directory when `state` is that
// directory, else "tls" inside `state`.
std::filesystem::path certificate_dir(const std::filesystem::path& state,
                                      const std::filesystem::path& default_state);

// --engine, else $QUELOR_PC_ENGINE (also when empty), else
// pc/quelor-lua in the executable directory.
std::filesystem::path engine_path(const std::optional<std::filesystem::path>& option,
                                  const std::filesystem::path& executable_dir);

// $QUELOR_PC_LIBS when set, else "libs" beside the engine ("./libs" when
// the engine path has no parent: empty or a root).
std::filesystem::path libs_path(const std::filesystem::path& engine);

// The running executable, symbolic links resolved; throws the system's
// error when the system cannot tell.
std::filesystem::path executable_path();

}  // namespace service
