// An imported source project, as `project::unpack` builds it from an
// archive. A plain value: copy or move it freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace project {

// Path to bytes, ordered by the byte-wise order of the UTF-8 path (the
// order every consumer iterates in).
using FileMap = std::map<std::string, std::string>;

struct Source {
  // The project's own tree with the layout prefix removed ("main.lua",
  // "lib/util.lua", "img/logo.png"). Every key passes project::path_ok.
  FileMap files;
  // Device resources: "sd/..." or "little_flash/..." to bytes, from the
  // archive's "resources/" folder and from files that resource target
  // inference moved here.
  FileMap resources;
  // Simulator-only resources, same key form, from "preview-resources/".
  FileMap previews;
  // Project asset path to the device paths ("/sd/...", "/little_flash/...",
  // or a directory ending in "/") it may be copied to.
  std::map<std::string, std::vector<std::string>> targets;
  // The ".soc" image a flashing-tool layout carries, when one was found.
  std::optional<std::string> firmware;
  // The layout's part of the project record: empty for plain and
  // single-folder archives; "format", "name" and, by layout, "model" and
  // "firmware" for flashing-tool layouts.
  nlohmann::json record = nlohmann::json::object();
};

}  // namespace project
