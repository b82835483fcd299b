/*
 * Creates a self-signed certificate and key for the local machine, stores them as two DER files,
 * and loads them into a TLS server context. ensure_pair makes and installs a pair when either file
 * is absent; server_context only reads, so the files must exist before it is called. Files are
 * written under temporary names and renamed into place, key first. Failures become Error values
 * that carry either OpenSSL's own message or the path with the system's message, and OpenSSL's
 * error queue is cleared before each larger job so that old entries are not reported.
 */
#include "tls/certificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/random.h"

namespace tls {
namespace {

namespace fs = std::filesystem;
using common::Error;

// The free function is a template argument, so the deleter has no state and the pointer types
// below can be built from a raw pointer alone.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using UsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE_free>>;

constexpr long kSecondsPerDay = 24L * 60 * 60;
// Starting one day in the past lets a client whose clock runs up to a day behind accept a new
// certificate. The whole span is 1 + 820 = 821 days.
constexpr int kValidDaysBefore = 1;
constexpr int kValidDaysAfter = 820;

// The oldest error on this thread's OpenSSL queue as text, or `fallback`
// when the library left none; empties the queue.
std::string library_error(std::string_view fallback) {
  // The oldest entry is usually nearest to the cause. The rest are dropped so that a later failure
  // does not pick them up.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

[[noreturn]] void fail_generator(std::string_view step) { throw Error(library_error(step)); }

// A failure of the system on `path`: the path, caused by the system's message.
[[noreturn]] void fail_path(const fs::path& path, int errno_value) {
  throw Error(path.string(), {common::system_message(errno_value)});
}

// Encodes in two passes, as OpenSSL's i2d functions allow: a null output asks for the length, then
// the second call fills a buffer of exactly that size.
template <class T, class Encode>
std::string der(T* object, Encode encode, std::string_view what) {
  int length = encode(object, nullptr);
  if (length <= 0) fail_generator(what);
  std::string out(static_cast<std::size_t>(length), '\0');
  // The encoder moves this pointer past what it wrote, so it must be a separate variable and not
  // the start of the buffer.
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  if (encode(object, &cursor) != length) fail_generator(what);
  return out;
}

// The first byte always ends up between 0x40 and 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x40.
// With the top bit clear and the next one set, the number is positive and encodes in exactly 16
// bytes. It is written straight into the certificate's own serial field.
void set_serial(X509* cert) {
  auto bytes = common::random_bytes(16);
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);  // positive, full length
  BignumPtr serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    fail_generator("serial number");
  }
}

// Both ends are computed from the same instant, in whole seconds: a pair made at noon on 10 March
// is valid from noon on 9 March.
void set_validity(X509* cert, std::chrono::system_clock::time_point now) {
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), -kValidDaysBefore, 0, &at) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), kValidDaysAfter, 0, &at)) {
    fail_generator("validity");
  }
}

// The subject name belongs to the certificate and is edited in place. The same name is then copied
// in as issuer, as a self-signed certificate requires.
void set_names(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  static constexpr char kCommonName[] = "Quelor Studio Local";
  if (!X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) ||
      !X509_set_issuer_name(cert, name)) {
    fail_generator("subject");
  }
}

// Appends one name to `names`, which owns it afterwards. An IP address is stored as raw octets,
// four for IPv4, and a DNS name as an ASCII string.
void add_general_name(GENERAL_NAMES* names, int type, std::string_view value) {
  ASN1_STRING* text = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!text || !name || !ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()))) {
    // Either pointer may be null here; both free functions accept that.
    ASN1_STRING_free(text);
    GENERAL_NAME_free(name);
    fail_generator("subject alternative name");
  }
  // From here on `name` owns `text`, so a failed push frees only `name`; freeing both would
  // release the text twice.
  GENERAL_NAME_set0_value(name, type, text);
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    fail_generator("subject alternative name");
  }
}

void add_extensions(X509* cert) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) fail_generator("subject alternative name");
  static constexpr unsigned char kLoopback[] = {127, 0, 0, 1};
  add_general_name(names.get(), GEN_IPADD,
                   std::string_view(reinterpret_cast<const char*>(kLoopback), sizeof kLoopback));
  add_general_name(names.get(), GEN_DNS, "localhost");
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    fail_generator("subject alternative name");
  }

  UsagePtr usage(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns a shared built-in object for this identifier; freeing the list leaves it
  // intact.
  if (!usage || !sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) ||
      X509_add1_ext_i2d(cert, NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    fail_generator("extended key usage");
  }
}

// A file created owner-only under a fresh ".tmp" name in a directory;
// removed on destruction unless `moved` was called.
class TempFile {
 public:
  TempFile(const fs::path& dir, std::string_view bytes) {
    common::Fd fd;
    for (int attempt = 0; !fd; ++attempt) {
      path_ = dir / (".tmp" + common::random_alnum(10));
      fd = common::Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      // Only a name collision is retried, up to 16 tries in all (attempts 0 to 15); other errors
      // fail at once.
      if (!fd && (errno != EEXIST || attempt == 15)) fail_path(dir, errno);
    }
    try {
      fill(fd, dir, bytes);
    } catch (...) {
      ::unlink(path_.c_str());
      // The destructor does not run for an object whose constructor throws, so the file is removed
      // here.
      throw;
    }
    created_ = true;
  }
  ~TempFile() {
    if (created_) ::unlink(path_.c_str());
  }
  // A copy would unlink the same name a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The temporary file sits in the target's directory, so the rename stays on one file system and
  // replaces the target in one step. If it fails, created_ stays true and the destructor removes
  // the file.
  void move_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) fail_path(target, errno);
    created_ = false;
  }

 private:
  static void fill(common::Fd& fd, const fs::path& dir, std::string_view bytes) {
    // The mode given to open() is narrowed by the umask; make it exact.
    if (::fchmod(fd.get(), 0600) != 0) fail_path(dir, errno);
    try {
      common::write_all(fd.get(), bytes);
    } catch (const Error& e) {
      throw Error(dir.string(), e);
    }
    if (::fsync(fd.get()) != 0) fail_path(dir, errno);
    // release() gives up the descriptor before closing it, so Fd does not close it again, and an
    // error reported only at close is still seen.
    if (::close(fd.release()) != 0) fail_path(dir, errno);
  }

  fs::path path_;
  bool created_ = false;  // true while path_ names our file
};

// A path that cannot be examined counts as not being a regular file, so ensure_pair then goes on
// to install a new pair.
bool regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Both files are complete and synced before the first rename, so a failure while writing either
// one leaves the installed pair untouched.
void install(const fs::path& dir, const Pair& pair) {
  TempFile key(dir, pair.key);
  TempFile certificate(dir, pair.certificate);
  key.move_to(dir / kKeyFile);
  try {
    certificate.move_to(dir / kCertificateFile);
  } catch (...) {
    // A new key beside the old certificate would be refused at every
    // start until a file is removed by hand: remove the key now, so the
    // next start makes a fresh pair.
    ::unlink((dir / kKeyFile).c_str());
    throw;
  }
  // The contents were synced when written, but the renames changed the directory, which needs a
  // sync of its own.
  try {
    common::sync_path(dir);
  } catch (const Error& e) {
    throw Error(dir.string(), e);
  }
}

std::string read_fd(int fd, const fs::path& path) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_path(path, errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_path(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail_path(path, errno);
  return read_fd(fd.get(), path);
}

// Parses `bytes` with `parse` and insists that it used every byte.
template <class Ptr, class Parse>
Ptr parse_der(const std::string& bytes, Parse parse, const fs::path& dir, std::string_view what) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* cursor = begin;
  // With a null first argument the parser allocates a new object, and it moves the cursor past the
  // bytes it used.
  Ptr object(parse(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!object) throw Error(std::string(kInvalidPair), {dir.string(), library_error(what)});
  // An object of 500 bytes in a file of 502 leaves the cursor at 500, and the file is refused.
  if (cursor != begin + bytes.size()) {
    ERR_clear_error();
    throw Error(std::string(kInvalidPair), {dir.string(), std::string(what) + " has data after its end"});
  }
  return object;
}

// Puts the certificate (as a chain of one) and the key into `ctx`.
void use_pair(SSL_CTX* ctx, const Pair& pair, const fs::path& dir) {
  // Builds the error without throwing it and empties OpenSSL's queue, so each check below reports
  // its own cause.
  auto invalid = [&](std::string_view fallback) {
    return Error(std::string(kInvalidPair), {dir.string(), library_error(fallback)});
  };
  auto cert = parse_der<X509Ptr>(pair.certificate, d2i_X509, dir, "certificate");
  auto info = parse_der<Pkcs8Ptr>(pair.key, d2i_PKCS8_PRIV_KEY_INFO, dir, "private key");
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) throw invalid("unsupported private key");
  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs on return. The last check refuses a key that does not belong to the certificate.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) throw invalid("certificate refused");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw invalid("private key refused");
  if (SSL_CTX_check_private_key(ctx) != 1) throw invalid("key values mismatch");
}

}  // namespace

// Everything the certificate states must be set before X509_sign, because the signature covers it;
// a later change would make it invalid.
Pair make_pair(std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail_generator("key generation");
  X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) fail_generator("certificate");
  set_serial(cert.get());
  set_validity(cert.get(), now);
  set_names(cert.get());
  if (!X509_set_pubkey(cert.get(), key.get())) fail_generator("public key");
  add_extensions(cert.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail_generator("signature");

  // The key is stored as unencrypted PKCS#8, the form use_pair parses. Its protection on disk is
  // the owner-only file mode.
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) fail_generator("private key encoding");
  Pair pair;
  pair.certificate = der(cert.get(), i2d_X509, "certificate encoding");
  pair.key = der(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "private key encoding");
  return pair;
}

void ensure_pair(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(dir.string(), {ec.message()});
  // Only presence is tested here; a damaged or mismatched pair is found by use_pair. If just one
  // file exists, both are replaced, since a new key cannot match an old certificate.
  if (regular_file(dir / kCertificateFile) && regular_file(dir / kKeyFile)) return;
  install(dir, make_pair(std::chrono::system_clock::now()));
}

// SSL_CTX_free drops one reference, so connections made from the context keep it alive until they
// are freed too.
void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// A throw at any step frees the context through its owner, so the caller gets either a fully
// configured one or an exception.
SslCtx server_context(const fs::path& dir) {
  Pair pair;
  const fs::path key_path = dir / kKeyFile;
  {
    common::Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      throw Error(std::string(kKeyOpenFailed), {key_path.string(), common::system_message(errno)});
    }
    // Narrows the mode to owner-only at each load, in case it was widened since the file was
    // installed. It acts on the open descriptor, so the file changed is the one read.
    if (::fchmod(fd.get(), 0600) != 0) fail_path(key_path, errno);
    pair.key = read_fd(fd.get(), key_path);
  }

  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Error(library_error("TLS configuration refused"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    throw Error(library_error("TLS protocol versions refused"));
  }
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  pair.certificate = read_path(dir / kCertificateFile);
  use_pair(ctx.get(), pair, dir);
  return ctx;
}

}  // namespace tls
