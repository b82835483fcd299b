/*
 * Decides whether a path may be used in a project by checking the whole text first, then each
 * component between slashes.
 */
#include "project/path.h"

#include "project/text.h"

namespace project {
namespace {

bool reserved_device_name(std::string_view component) {
  // The stem ends at the first dot, so "nul.tar.gz" is tested as "NUL".
  std::string stem = text::ascii_upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() < 4) return false;
  std::string_view prefix = std::string_view(stem).substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  std::string_view rest = std::string_view(stem).substr(3);
  std::size_t pos = 0;
  char32_t c = text::next_scalar(rest, pos);
  // Counts characters, not bytes: "COM¹" has a two-byte digit and is reserved, while "COM10" has
  // two characters and is allowed.
  if (pos != rest.size()) return false;  // more than one character
  return (c >= U'1' && c <= U'9') || c == U'¹' || c == U'²' || c == U'³';
}

bool component_ok(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  char last = component.back();
  if (last == ' ' || last == '.') return false;
  for (std::size_t pos = 0; pos < component.size();) {
    char32_t c = text::next_scalar(component, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case U':':
      case U'*':
      case U'?':
      case U'"':
      case U'<':
      case U'>':
      case U'|':
        return false;
      default:
        break;
    }
  }
  return !reserved_device_name(component);
}

}  // namespace

bool path_ok(std::string_view path) {
  // Comes first because the later steps decode the text as UTF-8.
  if (text::invalid_utf8_at(path)) return false;
  if (text::scalar_count(path) > kMaxPathScalars) return false;
  std::size_t begin = 0;
  for (;;) {
    std::size_t slash = path.find('/', begin);
    std::string_view component =
        path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    // A leading, trailing or doubled slash yields an empty component, as does an empty path, and
    // all are refused here.
    if (!component_ok(component)) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

}  // namespace project
