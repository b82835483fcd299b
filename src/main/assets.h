// The embedded web assets: a fixed table compiled into the program from
// web/, looked up by exact path (no decoding, no normalisation).
#pragma once

#include <span>
#include <string_view>

namespace service {

struct Asset {
  std::string_view path;          // e.g. "/web/source-workspace.html"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8"
  std::string_view body;
};

std::span<const Asset> assets();

// The asset at exactly `path`, or nullptr.
const Asset* find_asset(std::string_view path);

}  // namespace service
