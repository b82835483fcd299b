/*
 * Works out where state, certificates, engine and libraries live, from options, environment
 * variables and fixed fallbacks. The results build on each other: the state directory decides the
 * certificate directory, and the engine path decides the library fallback.
 */
#include "main/paths.h"

#include <cstdlib>
#include <vector>

#include "common/error.h"

namespace service {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> elements(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& element : p) {
    // "/x/./y/" and "/x/y" both reduce to "/", "x", "y"; ".." is kept and links are not resolved.
    if (element.empty() || element == ".") continue;
    out.push_back(element);
  }
  return out;
}

}  // namespace

fs::path default_state() {
  const char* home = std::getenv("HOME");
  if (!home) throw common::Error("找不到用户目录。");
  return fs::path(home) / "Library/Application Support/Quelor Studio" / "Workspace";
}

bool same_path(const fs::path& a, const fs::path& b) { return elements(a) == elements(b); }

fs::path certificate_dir(const fs::path& state, const fs::path& default_state) {
  // Takes the parent of default_state because state may end in a separator, and parent_path would
  // then strip only that.
  if (same_path(state, default_state)) return default_state.parent_path() / "tls";
  return state / "tls";
}

fs::path engine_path(const std::optional<fs::path>& option, const fs::path& executable_dir) {
  if (option) return *option;
  if (const char* env = std::getenv("QUELOR_PC_ENGINE")) return fs::path(env);
  return executable_dir / "pc" / "quelor-lua";
}

fs::path libs_path(const fs::path& engine) {
  if (const char* env = std::getenv("QUELOR_PC_LIBS")) return fs::path(env);
  if (engine.relative_path().empty()) return fs::path(".") / "libs";
  return engine.parent_path() / "libs";
}

fs::path executable_path() {
  try {
    return fs::read_symlink("/proc/self/exe");
  } catch (const fs::filesystem_error& e) {
    throw common::Error(e.code().message());
  }
}

}  // namespace service
