# Writes OUTPUT, a C++ file defining wdx::protocol::markdown() over the
# bytes of INPUT. Run with cmake -P at build time, so an edit of the
# document rebuilds only this file.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from src/wdx/protocol.md at build time; do not edit.\n"
  "#include \"wdx/protocol.h\"\n\n"
  "namespace wdx::protocol {\nnamespace {\n"
  "constexpr char kMarkdown[] = {${bytes} 0};\n"
  "}  // namespace\n\n"
  "std::string_view markdown() { return std::string_view(kMarkdown, ${size}); }\n\n"
  "}  // namespace wdx::protocol\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
