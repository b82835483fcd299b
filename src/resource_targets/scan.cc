/*
 * Collects file references from Lua text without parsing the language. scan_lua hops between the
 * few bytes that can open a string or comment, skips comments and long-bracket strings whole, and
 * hands the raw inside of each quoted string to examine, which files it under one kind of
 * reference or drops it. Results accumulate in the caller's References across texts.
 */
#include "resource_targets/scan.h"

#include <array>

#include "project/path.h"
#include "project/text.h"
#include "resource_targets/last_component.h"
#include "resource_targets/resource_targets.h"

namespace resource_targets {
namespace {

void examine(std::string_view literal, References& refs) {
  // Escapes are not decoded, so a literal containing a backslash is dropped rather than misread.
  if (literal.empty() || literal.find('\\') != std::string_view::npos) return;
  if (literal.front() != '/') {
    if (asset(literal) && project::path_ok(literal)) {
      refs.relative.insert(project::text::ascii_lower(last_component(literal)));
    }
    return;
  }
  std::string_view inner = literal.substr(1);
  std::size_t slash = inner.find('/');
  std::string_view root = inner.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
  bool device_root = root == "sd" || root == "little_flash";
  // "/sd/img/A.PNG" splits into root "sd" and rest "img/A.PNG", and is stored as "sd/img/A.PNG"
  // under "a.png". A bare "/sd" has an empty rest and is dropped.
  if ((device_root || root == "luadb") && asset(rest) && project::path_ok(inner)) {
    refs.absolute[project::text::ascii_lower(last_component(rest))].insert(std::string(inner));
  } else if (device_root && literal.back() == '/') {
    refs.directories.insert(std::string(literal));
  }
}

// Length of the long bracket "[", n × "=", "[" at `pos` (n stored in
// `level`), or 0 when there is none.
std::size_t long_bracket(std::string_view text, std::size_t pos, std::size_t& level) {
  // "[==[" gives level 2 and length 4; the "[" of "t[1]" gives 0.
  if (pos >= text.size() || text[pos] != '[') return 0;
  std::size_t i = pos + 1;
  while (i < text.size() && text[i] == '=') ++i;
  if (i >= text.size() || text[i] != '[') return 0;
  level = i - pos - 1;
  return i + 1 - pos;
}

// The first of '"', '\'', '-' or '[' from `pos`, or npos. One table lookup
// a byte: find_first_of would search the set of four for every byte.
std::size_t next_special(std::string_view text, std::size_t pos) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'"', '\'', '-', '['}) table[c] = true;
    return table;
  }();
  for (; pos < text.size(); ++pos) {
    if (kSpecial[static_cast<unsigned char>(text[pos])]) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

void scan_lua(std::string_view text, References& refs) {
  std::size_t pos = 0;
  for (;;) {
    // `pos` is outside any string or comment at the top of each round.
    std::size_t p = next_special(text, pos);
    if (p == std::string_view::npos) return;
    bool comment = text.compare(p, 2, "--") == 0;
    // Looking just past "--" lets one branch skip both block comments and long strings.
    std::size_t q = comment ? p + 2 : p;
    std::size_t level = 0;
    if (std::size_t open = long_bracket(text, q, level)) {
      // Level 2 needs "]==]", level 0 "]]"; a closer of another level does not match.
      std::string close(level + 2, '=');
      close.front() = ']';
      close.back() = ']';
      std::size_t end = text.find(close, q + open);
      if (end == std::string_view::npos) return;
      pos = end + close.size();
    } else if (comment) {
      std::size_t newline = text.find('\n', q);
      if (newline == std::string_view::npos) return;
      pos = newline + 1;
    } else if (text[p] == '"' || text[p] == '\'') {
      char quote = text[p];
      // A backslash skips the byte after it, so an escaped quote does not end the string; that
      // step may pass the end of the text, hence >= below.
      std::size_t i = p + 1;
      while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return;  // unterminated: the rest is unreadable
      examine(text.substr(p + 1, i - p - 1), refs);
      pos = i + 1;
    } else {
      // A lone "-" or "[" is passed singly, so the quote in t["a.png"] is still found.
      pos = p + 1;
    }
  }
}

}  // namespace resource_targets
