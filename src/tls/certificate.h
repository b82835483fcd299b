// The self-signed certificate of the local HTTPS port and the server
// configuration built from it, without any networking.
//
// The pair lives in a certificate directory as "local.cer" (X.509 DER) and
// "local.key" (PKCS#8 DER, mode 0600). It is made once and reused by every
// later start; a new pair is made only when one of the two files is missing
// or is not a regular file. Files that are there but unusable are left
// alone and refused at load time.
//
// Every function is safe to call from several threads at once, but two
// calls on the same directory race like any two writers of one file.
// Failures throw common::Error; those about a file carry its path.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tls {

inline constexpr std::string_view kCertificateFile = "local.cer";
inline constexpr std::string_view kKeyFile = "local.key";

inline constexpr std::string_view kKeyOpenFailed = "无法打开本机 HTTPS 私钥";
inline constexpr std::string_view kInvalidPair = "本机 HTTPS 证书和私钥无效或不匹配";

// A certificate and its private key, both DER.
struct Pair {
  std::string certificate;  // X.509
  std::string key;          // PKCS#8 PrivateKeyInfo, unencrypted
};

// A new pair: an ECDSA P-256 key and a certificate self-signed with
// ECDSA-SHA256, subject and issuer CN "Quelor Studio Local", subject
// alternative names IP 127.0.0.1 then DNS "localhost", extended key usage
// serverAuth only, valid from `now` - 1 day to `now` + 820 days. Throws
// the library's error when generation fails.
Pair make_pair(std::chrono::system_clock::time_point now);

// Creates `dir` with its missing parents and, unless both files already
// name regular files (symbolic links followed), writes a new pair: each
// file goes to an owner-only ".tmp" name in `dir`, is flushed, then the
// key and after it the certificate are renamed into place and `dir` is
// flushed. Temporary files that were not moved are removed.
void ensure_pair(const std::filesystem::path& dir);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The server configuration over the pair in `dir`: TLS 1.2 and 1.3 with
// the library's default suites and groups, the certificate as the whole
// chain, no client authentication, no application protocols. Sets the key
// file to 0600 on the way (every time). Throws kKeyOpenFailed when the key
// cannot be opened and kInvalidPair (caused by the directory and the
// library's error) when the files do not parse strictly as DER or the key
// does not belong to the certificate.
SslCtx server_context(const std::filesystem::path& dir);

}  // namespace tls
