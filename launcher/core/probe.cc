/*
 * Makes one HTTP or HTTPS request with libcurl and judges the answer. For HTTPS, probe first
 * builds the anchors with trust_store, then on_ssl_context installs them in OpenSSL and on_verify
 * records the server's leaf in the Transfer shared by the callbacks. A failed transfer goes
 * through describe_failure; a completed one is left for read_readiness and https_passed to
 * interpret. The Transfer and the store must outlive curl_easy_perform, since libcurl holds plain
 * pointers to them.
 */
#include "launcher/core/probe.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "launcher/core/nss.h"
#include "launcher/core/texts.h"

namespace launcher {

namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

// What the callbacks of one transfer read and fill in.
struct Transfer {
  std::string body;
  X509_STORE* trusted = nullptr;  // owned by the caller, outlives the transfer
  std::string leaf;
};

// The slot is registered once per process, and the static's initialisation is thread-safe, so
// probes on several threads share the index. on_ssl_context stores under it and on_verify reads
// from it.
int transfer_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > kMaxBody) return 0;  // aborts the transfer
  transfer->body.append(data, n);
  return n;
}

// Keeps the depth-0 certificate and leaves OpenSSL's verdict as it is.
int on_verify(int preverify_ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for the other certificates of the chain as well; depth 0 is the server's
  // own. Returning preverify_ok unchanged means that recording the leaf cannot turn a rejection
  // into an acceptance.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return preverify_ok;
  auto* transfer = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!transfer || !cert) return preverify_ok;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len > 0) transfer->leaf.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return preverify_ok;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* transfer = static_cast<Transfer*>(user);
  // The set1 form takes its own reference, so the context and the caller's Store each release one.
  SSL_CTX_set1_cert_store(ctx, transfer->trusted);
  SSL_CTX_set_ex_data(ctx, transfer_index(), transfer);
  // SSL_VERIFY_PEER keeps a failed verification fatal to the handshake; the callback only
  // observes.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, on_verify);
  return CURLE_OK;
}

// Sorts verification errors by whether adding trust could help. Others, such as an expired
// certificate, give `none`, so the caller shows the bad-certificate text and offers no trust step.
CertificateProblem classify(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CertificateProblem::untrusted;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CertificateProblem::unknown_root;
    default:
      return CertificateProblem::none;
  }
}

// Sets result.certificate only for a failed peer verification. It needs the handle after the
// transfer and before its cleanup, because the verify result is read from it.
void describe_failure(CURLcode code, CURL* handle, ProbeResult& result) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      result.error = std::string(text::kRefused);
      return;
    case CURLE_OPERATION_TIMEDOUT:
      result.error = std::string(text::kTimedOut);
      return;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify);
      result.certificate = classify(verify);
      result.error = std::string(result.certificate == CertificateProblem::untrusted ? text::kUntrusted
                                 : result.certificate == CertificateProblem::unknown_root
                                     ? text::kUnknownRoot
                                     : text::kBadCertificate);
      return;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
      result.error = std::string(text::kTlsFailed);
      return;
    default:
      result.error = curl_easy_strerror(code);
  }
}

// The anchors of one HTTPS probe: the bundle and directory libcurl would
// use, plus `extra` (DER certificates). Built before the connection opens:
// libcurl would otherwise read the bundle in the middle of the handshake,
// which on a busy machine can outlast the server's handshake limit. A
// bundle that does not load fails the probe as libcurl would (nullptr).
Store trust_store(CURL* h, const std::optional<std::filesystem::path>& bundle_override,
                  const std::vector<std::string>& extra) {
  Store store(X509_STORE_new());
  if (!store) return nullptr;
  char* bundle = nullptr;
  char* directory = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle);
  curl_easy_getinfo(h, CURLINFO_CAPATH, &directory);
  // The override wins over libcurl's own bundle path; with neither, no file is loaded and the
  // store rests on the directory and `extra`.
  const std::string file = bundle_override ? bundle_override->string() : bundle ? bundle : "";
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
  if (directory && *directory) X509_STORE_load_path(store.get(), directory);  // read lazily, per issuer
  for (const auto& der : extra) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // One entry that does not parse is left out without failing the probe.
    if (!cert) continue;
    X509_STORE_add_cert(store.get(), cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  // Lets a chain end at a trusted certificate that is not a self-signed root, so a trusted leaf or
  // intermediate from `extra` can serve as the anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);  // as libcurl sets it
  // Refused duplicates and unparsable entries leave errors in this thread's OpenSSL queue, where
  // later TLS calls could take them for their own.
  ERR_clear_error();
  return store;
}

// curl_global_init must not run twice at once, and probes start on separate threads.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ProbeResult probe(const ProbeRequest& request) {
  init_curl();
  ProbeResult result;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  CURL* h = handle.get();
  Transfer transfer;
  const bool tls = request.url.starts_with("https:");
  Store trusted;
  if (tls) {
    // Runs before CAINFO and CAPATH are cleared below, because trust_store asks the handle for
    // those default paths.
    trusted = trust_store(h, request.ca_bundle,
                          request.nss_db ? nss_tls_trusted(*request.nss_db) : std::vector<std::string>{});
    if (!trusted) {
      result.error = std::string(text::kTlsFailed);
      return result;
    }
    transfer.trusted = trusted.get();
  }

  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, ("Origin: " + request.origin).c_str()));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Bypasses proxies for every host, including those set in the environment; a proxy could not
  // reach this machine's loopback address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A redirect is reported with its own status, which read_readiness then rejects because it is
  // not 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Probes run on background threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (tls) {
    // A resumed session would skip the certificate exchange, leaving on_verify nothing to record.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the anchors are in `trusted`
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  }

  const CURLcode code = curl_easy_perform(h);
  // Taken before the error check, since a rejected certificate is the case in which the trust step
  // needs the leaf.
  result.presented = std::move(transfer.leaf);
  if (code != CURLE_OK) {
    describe_failure(code, h, result);
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  result.body = std::move(transfer.body);
  curl_header* header = nullptr;
  // Index 0 of the last response. The header memory belongs to the handle, so the value is copied
  // out before the handle is freed.
  if (curl_easy_header(h, "Access-Control-Allow-Origin", 0, CURLH_HEADER, -1, &header) ==
      CURLHE_OK) {
    result.allow_origin = std::string(common::trim(common::lossy_utf8(header->value)));
  }
  return result;
}

// Readiness and origin are judged apart: a service that is ready but answers another origin gives
// ready true and origin_accepted false. A transfer error or a status other than 200 leaves both
// false.
Readiness read_readiness(const ProbeResult& result, std::string_view origin) {
  Readiness out;
  if (result.error || result.status != 200) return out;
  out.origin_accepted = result.allow_origin && *result.allow_origin == origin;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // counts as not ready.
  const auto body = nlohmann::json::parse(result.body, nullptr, false);
  if (!body.is_object()) return out;
  const auto flag = body.find("studioSourceWorkspace");
  // Only a JSON true counts; 1 or "true" does not.
  out.ready = flag != body.end() && flag->is_boolean() && flag->get<bool>();
  const auto version = body.find("version");
  if (version != body.end() && version->is_number_integer()) {
    // An integer 12 becomes the text "12"; a string or a fraction leaves the version unset.
    out.version = version->dump();
  }
  return out;
}

// Stricter than the HTTP check in the launcher: here the accepted origin is required, not just
// reported.
bool https_passed(const ProbeResult& result, std::string_view origin) {
  const Readiness r = read_readiness(result, origin);
  return r.ready && r.origin_accepted;
}

}  // namespace launcher
