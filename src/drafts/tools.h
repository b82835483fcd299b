// The tool table of the MCP server: the 16 tools AI tools see, with their
// descriptions and input schemas. The same names are the operations the
// server forwards to the service. Pure; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace drafts {

// The 16 tool objects {description, inputSchema, name} in table order,
// built afresh on every call (byte-identical each time).
nlohmann::json tools();

// True when `name` is one of the 16 tool names, compared byte for byte.
bool is_tool(std::string_view name);

}  // namespace drafts
