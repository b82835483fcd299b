// The trust step: checks that the certificate file is the one the HTTPS
// listener really presented, then adds it to the user's NSS database (the
// one Chromium-family browsers read) as a trusted peer for TLS servers,
// never as an authority.
//
// Blocking (it runs outside tools); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

inline constexpr std::size_t kMaxCertificateFile = 64 * 1024;
inline constexpr std::string_view kTrustNickname = "Quelor Studio Local";

// The database the browser reads: `home`/.pki/nssdb when that directory
// exists, else `home`/.local/share/pki/nssdb.
std::filesystem::path default_nss_db(const std::filesystem::path& home);

// Reads `file` once and returns its bytes when it is exactly one DER
// certificate, equal to `presented`, self-signed, naming IP 127.0.0.1 and
// not an authority. Throws common::Error: the mismatch text for any failed
// check, the path and the system's text when the file cannot be read.
std::string verified_certificate(const std::filesystem::path& file, const std::string& presented);

struct TrustTools {
  std::filesystem::path certutil = "/usr/bin/certutil";
  std::filesystem::path db;
};

// Creates the database when missing, then adds `der` with trust "P,,".
// nullopt on success, else the failing command's message (see run_tool).
std::optional<std::string> install_trust(const TrustTools& tools, const std::string& der);

}  // namespace launcher
