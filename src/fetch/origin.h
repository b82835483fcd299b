// Where downloads from the hosted origin go, and the one test hook that can
// point them at a local stand-in.
//
// The environment variable QUELOR_STUDIO_DOWNLOAD_ORIGIN is honoured only
// when it is exactly http://127.0.0.1:<port> or http://localhost:<port>;
// any other value is ignored with one warning line. It applies to downloads
// only (default libraries, firmware catalog, firmware images), never to the
// lists of browser origins the service trusts.
//
// Pure functions except download_origin(), which reads the environment once
// per process (thread-safe).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fetch {

inline constexpr std::string_view kDownloadOriginVariable = "QUELOR_STUDIO_DOWNLOAD_ORIGIN";

// `value` when it is exactly "http://127.0.0.1:<port>" or
// "http://localhost:<port>" (port 1 to 65535 in decimal, no sign, no
// leading zero, nothing after it), else nullopt.
std::optional<std::string> loopback_origin(std::string_view value);

// True when `url` starts with an accepted loopback origin followed by its
// end, "/", "?" or "#". Only such URLs may use plain HTTP.
bool is_loopback_url(std::string_view url);

// The origin for the environment value `value` (nullptr or empty: not set):
// the hosted origin, or the accepted loopback origin. A refused value gives
// the hosted origin and calls `warn` once with the warning line.
std::string resolve_download_origin(const char* value,
                                    const std::function<void(const std::string&)>& warn);

// resolve_download_origin over the process environment, computed on first
// use; the warning goes to standard error as one line.
const std::string& download_origin();

}  // namespace fetch
