/*
 * Opens an NSS database in a context of its own, walks its certificates and copies out the DER of
 * those whose TLS flags mark them as trusted. The context lives only for one call, under the
 * mutex.
 */
#include "launcher/core/nss.h"

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>

#include <mutex>
#include <system_error>

namespace launcher {

namespace {
std::mutex nss_mutex;
}

std::vector<std::string> nss_tls_trusted(const std::filesystem::path& db) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(db / "cert9.db", ec)) return out;
  std::lock_guard lock(nss_mutex);
  const std::string config = "sql:" + db.string();
  NSSInitContext* context =
      NSS_InitContext(config.c_str(), "", "", "", nullptr,
                      NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB |
                          NSS_INIT_OPTIMIZESPACE | NSS_INIT_PK11RELOAD);
  if (!context) return out;
  if (CERTCertList* list = PK11_ListCerts(PK11CertListUnique, nullptr)) {
    for (CERTCertListNode* node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list);
         node = CERT_LIST_NEXT(node)) {
      CERTCertTrust trust;
      // A certificate without a trust record is skipped, not treated as an error.
      if (CERT_GetCertTrust(node->cert, &trust) != SECSuccess) continue;
      if ((trust.sslFlags & (CERTDB_TRUSTED | CERTDB_TRUSTED_CA)) == 0) continue;
      const SECItem& der = node->cert->derCert;
      out.emplace_back(reinterpret_cast<const char*>(der.data), der.len);
    }
    // The list holds references into NSS, so it goes before the context is shut down; the DER
    // bytes were copied above.
    CERT_DestroyCertList(list);
  }
  NSS_ShutdownContext(context);
  return out;
}

}  // namespace launcher
