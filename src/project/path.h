// The rule for project-relative paths, shared by the importer, resource
// target inference, the resource cache and device flashing. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace project {

inline constexpr std::size_t kMaxPathScalars = 360;

// True for valid UTF-8 of at most kMaxPathScalars scalar values whose
// "/"-separated components are all non-empty, not "." or "..", do not end
// in a space or ".", hold no control character (below U+0020 or
// U+007F-U+009F) and none of : * ? " < > |, and are no reserved device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with ¹²³, any extension).
// A backslash is not refused: importers turn it into "/" first.
bool path_ok(std::string_view path);

}  // namespace project
