// The text of a tool result is the service's reply as the JSON writer
// (`common::dump`) writes it. The service's replies already have that
// form, so a scan that proves it lets the bridge pass a reply on as it
// came instead of parsing tens of kilobytes only to write the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace drafts {

// True only when `text` is byte for byte what common::dump writes for
// the value common::parse reads from it: no blanks, object keys without
// escapes in strictly rising byte order, integers in the 64-bit ranges
// without a leading zero or "-0", no fractions or exponents, strings in
// the writer's own escapes, valid UTF-8, no deeper than the parser's
// limit. False says nothing: the text may still be JSON.
bool written_json(std::string_view text);

// Appends `text` (valid UTF-8) as the JSON string common::dump writes
// for it: quotes, backslashes and control characters escaped, all else
// as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace drafts
