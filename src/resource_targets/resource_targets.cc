/*
 * Matches asset files to the device paths that Lua scripts mention, by lower-cased last path
 * component. References are gathered from every script first; infer then groups the assets by that
 * key and, group by group, moves a file into the resources, lists targets for it or leaves it
 * alone.
 */
#include "resource_targets/resource_targets.h"

#include <array>
#include <set>

#include "project/text.h"
#include "resource_targets/last_component.h"
#include "resource_targets/scan.h"

namespace resource_targets {
namespace {

constexpr std::array<std::string_view, 16> kAssetExtensions = {
    "png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "krv",
    "mp4", "mp3", "wav",  "ogg", "ttf", "otf",  "bin", "dat",
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool asset(std::string_view path) {
  // The last dot of the whole path counts, so "a.png/b" yields "png/b" and is no asset.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension = project::text::ascii_lower(path.substr(dot + 1));
  for (std::string_view known : kAssetExtensions) {
    if (extension == known) return true;
  }
  return false;
}

Targets infer(project::FileMap& files, project::FileMap& resources) {
  References refs;
  for (const auto& [path, content] : files) add(path, content, refs);
  return infer(std::move(refs), files, resources);
}

void add(std::string_view path, std::string_view content, References& refs) {
  if (!project::text::ends_with_ascii_ci(path, ".lua")) return;
  if (project::text::invalid_utf8_at(content)) return;
  scan_lua(content, refs);
}

Targets infer(References refs, project::FileMap& files, project::FileMap& resources) {
  Targets targets;
  if (files.empty()) return targets;

  std::set<std::string> device_names;
  for (const auto& entry : resources) device_names.insert(project::text::ascii_lower(entry.first));
  // Holds copies of the paths, so extracting a file from `files` below does not disturb them.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& entry : files) {
    if (asset(entry.first)) groups[project::text::ascii_lower(last_component(entry.first))].push_back(entry.first);
  }

  for (const auto& [name, paths] : groups) {
    std::set<std::string> absolute;
    if (auto node = refs.absolute.extract(name)) absolute = std::move(node.mapped());
    bool luadb = false;
    std::vector<std::string> candidates;
    for (const std::string& ref : absolute) {
      if (starts_with(ref, "luadb/")) {
        // A luadb reference is never a candidate itself, but it prevents both the move and the
        // directory fallback.
        luadb = true;
      } else if (!device_names.count(project::text::ascii_lower(ref))) {
        candidates.push_back(ref);
      }
    }
    bool named_relatively = refs.relative.count(name) > 0;

    // With "/sd/img/A.png" as the sole reference, "ui/a.png" moves to the key "sd/img/A.png". A
    // second file of that name, or a relative mention, keeps it in `files` with targets instead.
    if (candidates.size() == 1 && paths.size() == 1 && !luadb && !named_relatively) {
      auto node = files.extract(paths.front());
      resources[candidates.front()] = std::move(node.mapped());
    } else if (!candidates.empty()) {
      std::vector<std::string> device_paths;
      for (const std::string& c : candidates) device_paths.push_back("/" + c);
      for (const std::string& p : paths) targets[p] = device_paths;
    } else if (!luadb && !refs.directories.empty() && named_relatively) {
      // No new absolute path is known here, so each file named relatively gets every directory the
      // scripts mention.
      std::vector<std::string> directories(refs.directories.begin(), refs.directories.end());
      for (const std::string& p : paths) targets[p] = directories;
    }
  }
  return targets;
}

}  // namespace resource_targets
