// A token scanner for Lua source, just enough to find `require` calls:
// strings (quoted or long-bracket) and symbols (names and single
// characters); comments and white space are dropped.
//
// Hand-written and linear: long string literals of any size cost no stack.
// A quote with no closing quote later in the text is a one-character
// symbol and scanning goes on, so no source text can fail the scan except
// an unclosed long bracket. Pure functions; safe from any thread.
#pragma once

#include "common/text.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lua {

enum class TokenKind {
  kString,  // text: the literal's content, escapes not decoded
  kSymbol,  // text: a name [A-Za-z_][A-Za-z_0-9]* or one non-space character
};

struct Token {
  TokenKind kind;
  std::string_view text;  // points into the scanned source

  bool is_symbol(std::string_view s) const { return kind == TokenKind::kSymbol && text == s; }
};

// Scans `source` (UTF-8; an invalid byte is a one-byte symbol). At each
// position, in this order: a long bracket "[", zero or more "=", "[",
// optionally after "--" (a long comment, dropped, or a long string whose
// leading CR and LF characters are removed); "--" to the end of the line (a
// comment); a quoted string in which a backslash takes the next byte; a
// name; any other character that is not Unicode white space. Throws
// common::Error "Lua 多行字符串或注释未结束。" for a long bracket that is
// never closed. The tokens view `source`.
std::vector<Token> tokenize(std::string_view source);

// UTF-8 checks of Lua sources (shared with the rest of the service).
using common::check_utf8;
using common::invalid_utf8_at;

}  // namespace lua
