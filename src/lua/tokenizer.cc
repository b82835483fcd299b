#include "lua/tokenizer.h"

#include <string>

#include "common/error.h"
#include "common/text.h"

namespace lua {
namespace {

std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  return common::decode_scalar(s, pos, out);
}

using common::is_white_space;

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// An opening long bracket "[", "="*, "[" at `pos`: its level (the number of
// "="), with `end` set after it; nullopt when there is none.
std::optional<std::size_t> long_bracket(std::string_view s, std::size_t pos, std::size_t& end) {
  if (pos >= s.size() || s[pos] != '[') return std::nullopt;
  std::size_t i = pos + 1;
  while (i < s.size() && s[i] == '=') ++i;
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  end = i + 1;
  return i - pos - 1;
}

// Finds the closing bracket of `level` from `from`; the content ends at the
// returned position and scanning resumes at `resume`.
std::size_t close_long_bracket(std::string_view s, std::size_t from, std::size_t level,
                               std::size_t& resume) {
  std::string closing(level + 2, '=');
  closing.front() = ']';
  closing.back() = ']';
  auto at = s.find(closing, from);
  if (at == std::string_view::npos) throw common::Error("Lua 多行字符串或注释未结束。");
  resume = at + closing.size();
  return at;
}

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  bool unclosed_double = false;
  bool unclosed_single = false;
  while (pos < s.size()) {
    const char c = s[pos];
    char32_t scalar = 0;
    std::size_t length = decode(s, pos, scalar);
    if (length != 0 && is_white_space(scalar)) {
      pos += length;
      continue;
    }
    std::size_t end = 0;
    if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
      if (auto level = long_bracket(s, pos + 2, end)) {
        close_long_bracket(s, end, *level, pos);  // a long comment
      } else {
        auto eol = s.find_first_of("\r\n", pos);
        pos = eol == std::string_view::npos ? s.size() : eol;  // a line comment
      }
      continue;
    }
    if (auto level = long_bracket(s, pos, end)) {
      std::size_t close = close_long_bracket(s, end, *level, pos);
      while (end < close && (s[end] == '\r' || s[end] == '\n')) ++end;
      tokens.push_back({TokenKind::kString, s.substr(end, close - end)});
      continue;
    }
    if (c == '"' || c == '\'') {
      // Once a search from one quote finds no closing quote, none from a
      // later quote of the same kind can: its search joins the first one's
      // path right after the backslash that skipped it.
      bool& unclosed = c == '"' ? unclosed_double : unclosed_single;
      std::size_t i = unclosed ? s.size() : pos + 1;
      while (i < s.size() && s[i] != c) i += (s[i] == '\\') ? 2 : 1;
      unclosed = i >= s.size();
      if (i < s.size()) {
        tokens.push_back({TokenKind::kString, s.substr(pos + 1, i - pos - 1)});
        pos = i + 1;
      } else {
        tokens.push_back({TokenKind::kSymbol, s.substr(pos, 1)});  // no closing quote
        pos += 1;
      }
      continue;
    }
    if (name_start(c)) {
      std::size_t i = pos + 1;
      while (i < s.size() && name_char(s[i])) ++i;
      tokens.push_back({TokenKind::kSymbol, s.substr(pos, i - pos)});
      pos = i;
      continue;
    }
    std::size_t width = length == 0 ? 1 : length;
    tokens.push_back({TokenKind::kSymbol, s.substr(pos, width)});
    pos += width;
  }
  return tokens;
}

}  // namespace lua
