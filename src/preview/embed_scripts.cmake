# Writes OUTPUT, a C++ file defining the preview scripts of preview/scripts.h
# from the Lua files named in SCRIPTS ("function|file" entries separated by
# "@"). Lines that begin with "--" are dropped and the others are joined by
# one blank, so each script is one line of Lua.
string(REPLACE "@" ";" SCRIPTS "${SCRIPTS}")
set(body "")
foreach(entry IN LISTS SCRIPTS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 function)
  list(GET parts 1 file)
  file(STRINGS "${file}" lines ENCODING UTF-8)
  set(joined "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^--")
      continue()
    endif()
    if(joined STREQUAL "")
      set(joined "${line}")
    else()
      string(APPEND joined " ${line}")
    endif()
  endforeach()
  string(HEX "${joined}" hex)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "std::string_view ${function}() {\n  static constexpr char text[] = {${bytes} 0};\n  return std::string_view(text, ${size});\n}\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the Lua files of src/preview at build time; do not edit.\n"
  "#include \"preview/scripts.h\"\n\nnamespace preview {\n\n${body}}  // namespace preview\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
