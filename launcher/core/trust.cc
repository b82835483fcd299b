/*
 * Checks a certificate file against the bytes a server presented, and registers certificate bytes
 * in an NSS database by running certutil. The check returns the very bytes it examined, so a
 * caller can hand them to the install step without reading the file again. Failed checks throw,
 * while install failures come back as a message.
 */
#include "launcher/core/trust.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/error.h"
#include "launcher/core/command.h"
#include "launcher/core/texts.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

[[noreturn]] void mismatch() { throw common::Error(std::string(text::kCertificateMismatch)); }

std::string read_limited(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw common::Error(file.string(), {common::system_message(errno)});
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw common::Error(file.string(), {common::system_message(e)});
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Tested after each chunk: 65536 bytes pass, 65537 do not, and at most 8192 bytes beyond the
    // limit are ever held.
    if (out.size() > kMaxCertificateFile) {
      ::close(fd);
      mismatch();
    }
  }
  ::close(fd);
  return out;
}

bool is_authority(X509* cert) {
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  // Without the extension the certificate counts as no authority.
  if (!constraints) return false;
  const bool ca = constraints->ca != 0;
  BASIC_CONSTRAINTS_free(constraints);
  return ca;
}

}  // namespace

fs::path default_nss_db(const fs::path& home) {
  std::error_code ec;
  const fs::path legacy = home / ".pki/nssdb";
  // With `ec` passed, a path that cannot be examined counts as absent instead of throwing.
  if (fs::is_directory(legacy, ec)) return legacy;
  return home / ".local/share/pki/nssdb";
}

std::string verified_certificate(const fs::path& file, const std::string& presented) {
  std::string der = read_limited(file);
  // The empty test keeps an empty file from matching an empty `presented`, the case where no
  // certificate was received.
  if (der.empty() || der != presented) mismatch();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it parsed, so stopping short of the end means trailing bytes.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) mismatch();
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // The first call compares issuer with subject; only the second proves the signature, using the
  // certificate's own key.
  if (!key || X509_check_issued(cert.get(), cert.get()) != X509_V_OK ||
      X509_verify(cert.get(), key) != 1) {
    mismatch();
  }
  // A negative result signals an error, so anything but 1 is refused.
  if (X509_check_ip_asc(cert.get(), "127.0.0.1", 0) != 1 || is_authority(cert.get())) mismatch();
  return der;
}

std::optional<std::string> install_trust(const TrustTools& tools, const std::string& der) {
  const std::string certutil = tools.certutil.string();
  const std::string db = "sql:" + tools.db.string();
  std::error_code ec;
  // An existing cert9.db skips creation, leaving the directory's permissions and the database's
  // password as they are.
  if (!fs::exists(tools.db / "cert9.db", ec)) {
    fs::create_directories(tools.db, ec);
    if (ec) return common::Error(tools.db.string(), {ec.message()}).joined();
    fs::permissions(tools.db, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (auto message = run_tool({certutil, "-N", "-d", db, "--empty-password"}, "")) return message;
  }
  return run_tool({certutil, "-A", "-d", db, "-n", std::string(kTrustNickname), "-t", "P,,"}, der);
}

}  // namespace launcher
