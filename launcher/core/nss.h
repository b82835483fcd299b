// Reads the certificates an NSS database trusts for TLS servers, as a
// trusted peer or a trusted authority. The database is opened read-only
// and closed again; NSS use is serialised by one process-wide mutex.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace launcher {

// DER certificates trusted for TLS servers in the "sql:" database at `db`.
// A missing or unreadable database gives none. Never throws.
std::vector<std::string> nss_tls_trusted(const std::filesystem::path& db);

}  // namespace launcher
