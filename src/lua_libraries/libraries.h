// Library resolution: which extension-library modules a project needs, found
// by following `require` calls through the project's Lua files and through
// every library added, and added to the project's file map.
//
// Libraries come from the default-library snapshot when there is one, else
// from a reader over a library directory. Pure functions over the caller's
// data; safe from any thread.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "default_libraries/release.h"
#include "lua/tokenizer.h"

namespace lua_libraries {

inline constexpr std::size_t kMaxExplicitLibraries = 100;

// Answers a library module file ("json.lua"): its bytes, nothing when there
// is no such regular file, or throws common::Error when the file exists
// but cannot be read.
using LibraryReader = std::function<std::optional<std::string>(const std::string& module_file)>;

// A reader over the files directly in `dir`.
LibraryReader directory_reader(std::filesystem::path dir);

struct Libraries {
  std::vector<std::string> dependencies;  // module names added, in byte order
  std::vector<std::string> warnings;      // in the order they arose
  // Bytes of the added files when the file map holds views: the map's new
  // entries point here, so keep this alive while the map is used.
  std::deque<std::string> storage;
};

// ^[A-Za-z_][A-Za-z_0-9]{0,63}$
bool is_module_name(std::string_view name);

// What the `require` calls of one file's tokens ask for: the module names
// of the readable calls, in order, and whether any call is dynamic (its
// module name is not a literal).
struct Requires {
  std::vector<std::string> modules;
  bool dynamic = false;
};
Requires scan_requires(const std::vector<lua::Token>& tokens);

// The file map as resolution sees it; the adapters below wrap the two map
// forms.
class FileSet {
 public:
  virtual ~FileSet() = default;
  virtual bool contains(const std::string& name) const = 0;
  virtual std::string_view bytes(const std::string& name) const = 0;
  virtual std::vector<std::string> names() const = 0;  // in key order
  virtual void insert(const std::string& name, std::string bytes) = 0;
};

// Resolution over any file set (see resolve_libraries).
Libraries resolve(FileSet& files, const nlohmann::json& builtins, const nlohmann::json& libraries,
                  bool strict, const std::optional<default_libraries::Snapshot>& snapshot,
                  const LibraryReader& reader);

namespace detail {

template <class Bytes>
class MapFileSet final : public FileSet {
 public:
  MapFileSet(std::map<std::string, Bytes>& map, std::deque<std::string>& storage)
      : map_(map), storage_(storage) {}
  bool contains(const std::string& name) const override { return map_.count(name) != 0; }
  std::string_view bytes(const std::string& name) const override { return map_.at(name); }
  std::vector<std::string> names() const override {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }
  void insert(const std::string& name, std::string bytes) override {
    if constexpr (std::is_same_v<Bytes, std::string>) {
      map_.emplace(name, std::move(bytes));
    } else {
      storage_.push_back(std::move(bytes));
      map_.emplace(name, Bytes(storage_.back()));
    }
  }

 private:
  std::map<std::string, Bytes>& map_;
  std::deque<std::string>& storage_;
};

}  // namespace detail

// Resolves the libraries the files of `files` need and adds them to it.
// `files` maps flat file names ("main.lua") to bytes (std::string, or
// std::string_view, whose new entries then view Libraries::storage);
// existing entries are never changed. `builtins`: a JSON list whose strings
// name modules the firmware provides. `libraries`: null or an array of at
// most 100 module names to add first. `strict`: a module that is invalid,
// missing or clashes (ignoring ASCII case) with a project file fails the
// call instead of being skipped. The reader is asked only when `snapshot`
// is absent. Throws common::Error; on failure `files` may already hold
// some added libraries.
template <class Bytes>
Libraries resolve_libraries(std::map<std::string, Bytes>& files, const nlohmann::json& builtins,
                            const nlohmann::json& libraries, bool strict,
                            const std::optional<default_libraries::Snapshot>& snapshot,
                            const LibraryReader& reader) {
  Libraries out;
  detail::MapFileSet<Bytes> set(files, out.storage);
  Libraries found = resolve(set, builtins, libraries, strict, snapshot, reader);
  out.dependencies = std::move(found.dependencies);
  out.warnings = std::move(found.warnings);
  return out;
}

}  // namespace lua_libraries
