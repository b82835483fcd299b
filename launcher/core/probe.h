// The launcher's two probes of the service, on libcurl: one GET with an
// Origin header, no proxy, no redirects, at most kMaxBody bytes of body.
//
// The HTTPS probe uses a fresh handle (no connection, session or cookie
// reuse). It trusts libcurl's default bundle plus the certificates the
// given NSS database trusts for TLS servers (read at each probe, before the
// connection opens), so its verdict is the browser's, and it keeps the leaf
// certificate the server presented, trusted or not.
//
// Thread safety: `probe` blocks and may run on any thread; the reading
// rules are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::size_t kMaxBody = 64 * 1024;

enum class CertificateProblem { none, untrusted, unknown_root };

struct ProbeRequest {
  std::string url;
  std::string origin;  // the Origin header, without a trailing "/"
  std::chrono::milliseconds timeout{2000};
  // HTTPS only: the NSS database whose TLS-trusted certificates are added.
  std::optional<std::filesystem::path> nss_db;
  // HTTPS only: a bundle in place of libcurl's default one.
  std::optional<std::filesystem::path> ca_bundle;
};

struct ProbeResult {
  long status = 0;  // 0 without an HTTP response
  std::string body;
  std::optional<std::string> allow_origin;  // trimmed header value
  // The request error's description, when the request failed.
  std::optional<std::string> error;
  CertificateProblem certificate = CertificateProblem::none;
  std::string presented;  // DER of the server's leaf certificate (HTTPS)
};

ProbeResult probe(const ProbeRequest& request);

// What the HTTP probe's answer says.
struct Readiness {
  bool ready = false;                   // 200 and "studioSourceWorkspace" is true
  std::optional<std::string> version;   // a JSON integer "version", in decimal
  bool origin_accepted = false;         // allow-origin is exactly `origin`
};
Readiness read_readiness(const ProbeResult& result, std::string_view origin);

// The HTTPS probe passed: ready with the origin accepted.
bool https_passed(const ProbeResult& result, std::string_view origin);

}  // namespace launcher
