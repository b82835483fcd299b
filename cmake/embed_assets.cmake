# Writes OUTPUT, a C++ file with the embedded web asset table, from the
# files under WEB_DIR. ASSETS is a list of "path|kind" entries (content type
# "text/<kind>; charset=utf-8"); an
# entry whose file does not exist (yet) is left out of the table. Entries
# arrive separated by "@" (a ";" would split the command line).
string(REPLACE "@" ";" ASSETS "${ASSETS}")
file(WRITE "${OUTPUT}.tmp" "// Generated from web/ at build time; do not edit.\n#include \"main/assets.h\"\n\nnamespace service {\nnamespace {\n")
set(index 0)
set(rows "")
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 kind)
  set(type "text/${kind}; charset=utf-8")
  string(REGEX REPLACE "^/web/" "" relative "${url}")
  set(file "${WEB_DIR}/${relative}")
  if(NOT EXISTS "${file}")
    continue()
  endif()
  file(READ "${file}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  file(APPEND "${OUTPUT}.tmp" "const char asset${index}[] = {${bytes} 0};\n")
  string(APPEND rows "    {\"${url}\", \"${type}\", std::string_view(asset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(APPEND "${OUTPUT}.tmp" "}  // namespace\n\nstd::span<const Asset> assets() {\n  static const Asset table[] = {\n${rows}    {\"\", \"\", {}},\n  };\n  return std::span<const Asset>(table, ${index});\n}\n\n}  // namespace service\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
