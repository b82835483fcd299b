// Is an earlier instance of the service answering on a port?
#pragma once

#include <cstdint>
#include <string_view>

namespace service {

// True only for a healthy answer to GET /api/health on 127.0.0.1:port
// within 1 second in all (no proxy, no redirects). Never fails.
bool running_assistant(std::uint16_t port);

// The health rule alone: a 2xx status and a JSON body whose "status" is
// "ok", whose "runtime" is our runtime tag and whose "sourceWorkspace" is
// a non-negative integer.
bool healthy_answer(long status, std::string_view body);

}  // namespace service
