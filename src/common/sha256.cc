/*
 * Wraps an OpenSSL digest context that is started in the constructor, fed by update and closed by
 * hex_digest; a failing OpenSSL call on the way throws common::Error.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include "common/error.h"
#include "common/random.h"

namespace common {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

// If this throws, ~Sha256 does not run, but the already built context_ member is destroyed and
// frees the OpenSSL context.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw Error("无法计算 SHA-256。");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
    throw Error("无法计算 SHA-256。");
  }
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &size) != 1) throw Error("无法计算 SHA-256。");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

}  // namespace common
