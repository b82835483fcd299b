// The MCP server on standard input and output (`quelor-studio --mcp`).
//
// JSON-RPC 2.0, one message per line in, one reply per line out: "ping",
// "initialize", "tools/list" and "tools/call"; every tool call is
// forwarded to the running service's /api/mcp/call and its reply becomes
// the tool result. Messages are handled one at a time, in input order, on
// the calling thread; nothing else writes to standard output meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "drafts/call_body.h"
#include "drafts/call_client.h"

namespace drafts {

// Sends one MCP call body to the service (CallClient::post in the process).
using Forward = std::function<CallReply(std::string_view body)>;

// The reply line (without its line feed) to one input line, or nullopt
// when the line gets none (unparsable, not an object, no "id"). A tool
// call's body is written into `body`, whose memory serves the next call.
std::optional<std::string> answer(std::string_view line, const Forward& forward, Body& body);

// Serves standard input until it ends. Throws common::Error when the HTTP
// client cannot be built, when standard input cannot be read or holds a
// line that is not UTF-8, or when standard output cannot be written.
void stdio(std::uint16_t port);

}  // namespace drafts
