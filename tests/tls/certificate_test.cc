// The certificate pair on disk and the server configuration built from it,
// checked with the TLS library's own parsers.
#include "tls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "common/error.h"
#include "common/files.h"
#include "tls/test_support.h"

namespace {

namespace fs = std::filesystem;
using tls::test::TempDir;
using tls::test::write;

constexpr long kDay = 24L * 60 * 60;

std::time_t utc(const ASN1_TIME* time) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
  return timegm(&tm);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A parsed certificate that must have used every byte given.
std::unique_ptr<X509, decltype(&X509_free)> parse_certificate(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = begin;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                   X509_free);
  EXPECT_TRUE(cert);
  EXPECT_EQ(cursor, begin + der.size());
  return cert;
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> parse_pkcs8(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = begin;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_TRUE(info) << "not PKCS#8";
  EXPECT_EQ(cursor, begin + der.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(info ? EVP_PKCS82PKEY(info) : nullptr,
                                                          EVP_PKEY_free);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// The same key in SEC1 form ("EC PRIVATE KEY"), which is not PKCS#8.
std::string sec1_of(const std::string& pkcs8) {
  auto key = parse_pkcs8(pkcs8);
  unsigned char* out = nullptr;
  int length = i2d_PrivateKey(key.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

std::string pem_of(const std::string& pkcs8) {
  std::string base64(4 * ((pkcs8.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                          reinterpret_cast<const unsigned char*>(pkcs8.data()), static_cast<int>(pkcs8.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

TEST(MakePair, FollowsTheCertificateProfile) {
  std::tm moment{};
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 2;
  moment.tm_mday = 15;
  moment.tm_hour = 13;
  moment.tm_min = 45;
  moment.tm_sec = 30;
  const std::time_t now = timegm(&moment);
  auto pair = tls::make_pair(std::chrono::system_clock::from_time_t(now));

  auto cert = parse_certificate(pair.certificate);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1) << "not self-signed";

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* common_name = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(common_name)),
                        static_cast<std::size_t>(ASN1_STRING_length(common_name))),
            "Quelor Studio Local");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Exactly two extensions: the alternative names, then the key usage.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(ip->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.iPAddress)),
                        static_cast<std::size_t>(ASN1_STRING_length(ip->d.iPAddress))),
            std::string("\x7f\x00\x00\x01", 4));
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "localhost");
  GENERAL_NAMES_free(names);

  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(usage, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usage), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(usage);

  EXPECT_EQ(utc(X509_get0_notBefore(cert.get())), now - kDay);
  EXPECT_EQ(utc(X509_get0_notAfter(cert.get())), now + 820 * kDay);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "serial must be positive";

  auto key = parse_pkcs8(pair.key);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  auto other = tls::make_pair(std::chrono::system_clock::from_time_t(now));
  EXPECT_NE(other.key, pair.key);
  EXPECT_NE(other.certificate, pair.certificate);
}

TEST(EnsurePair, CreatesOwnerOnlyFilesOnceAndReusesThem) {
  TempDir temp;
  const fs::path dir = temp.path() / "missing" / "tls";
  const std::time_t before = std::time(nullptr);
  tls::ensure_pair(dir);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(mode_of(dir / "local.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "local.cer"), 0600u);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"local.cer", "local.key"})) << "temporary files left";

  const auto cer = common::read_file(dir / "local.cer");
  const auto key = common::read_file(dir / "local.key");
  auto cert = parse_certificate(cer);
  ASSERT_TRUE(cert);
  const std::time_t not_before = utc(X509_get0_notBefore(cert.get()));
  EXPECT_GE(not_before, before - kDay);
  EXPECT_LE(not_before, after - kDay);
  EXPECT_EQ(utc(X509_get0_notAfter(cert.get())) - not_before, 821 * kDay);
  auto private_key = parse_pkcs8(key);
  ASSERT_TRUE(private_key);
  EXPECT_EQ(X509_check_private_key(cert.get(), private_key.get()), 1);

  tls::ensure_pair(dir);
  EXPECT_EQ(common::read_file(dir / "local.cer"), cer);
  EXPECT_EQ(common::read_file(dir / "local.key"), key);
  EXPECT_TRUE(tls::server_context(dir));
}

TEST(EnsurePair, MissingOrIrregularFileGetsANewPair) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  const std::vector<Case> cases = {
      {"only the certificate", [](const fs::path& d) { write(d / "local.cer", "old certificate"); }},
      {"only the key", [](const fs::path& d) { write(d / "local.key", "old key"); }},
      {"key is a dangling link",
       [](const fs::path& d) {
         write(d / "local.cer", "old certificate");
         fs::create_symlink(d / "nowhere", d / "local.key");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp.path();
    c.arrange(dir);
    tls::ensure_pair(dir);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "local.key")));
    EXPECT_NE(common::read_file(dir / "local.cer"), "old certificate");
    EXPECT_NE(common::read_file(dir / "local.key"), "old key");
    EXPECT_EQ(mode_of(dir / "local.cer"), 0600u);
    EXPECT_NO_THROW(tls::server_context(dir));
  }
}

TEST(EnsurePair, LinkedFilesAreUsedAsTheyAre) {
  TempDir temp;
  const fs::path store = temp.path() / "store";
  tls::ensure_pair(store);
  const fs::path dir = temp.path() / "tls";
  fs::create_directories(dir);
  fs::create_symlink(store / "local.cer", dir / "local.cer");
  fs::create_symlink(store / "local.key", dir / "local.key");
  tls::ensure_pair(dir);
  EXPECT_TRUE(fs::is_symlink(dir / "local.cer"));
  EXPECT_TRUE(fs::is_symlink(dir / "local.key"));
  EXPECT_NO_THROW(tls::server_context(dir));
}

TEST(EnsurePair, DirectoryThatCannotBeCreatedIsNamed) {
  TempDir temp;
  write(temp.path() / "file", "x");
  const fs::path dir = temp.path() / "file" / "tls";
  try {
    tls::ensure_pair(dir);
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), dir.string());
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "Not a directory");
  }
}

TEST(EnsurePair, FailedMoveLeavesNoTemporaryFile) {
  TempDir temp;
  const fs::path dir = temp.path();
  fs::create_directories(dir / "local.key" / "inside");
  write(dir / "local.cer", "old certificate");
  try {
    tls::ensure_pair(dir);
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), (dir / "local.key").string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{"Is a directory"});
  }
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"local.cer", "local.key"}));
  EXPECT_EQ(common::read_file(dir / "local.cer"), "old certificate");
}

TEST(ServerContext, WideKeyModeIsNarrowedAndTheKeyUsed) {
  TempDir temp;
  tls::ensure_pair(temp.path());
  ASSERT_EQ(::chmod((temp.path() / "local.key").c_str(), 0644), 0);
  EXPECT_TRUE(tls::server_context(temp.path()));
  EXPECT_EQ(mode_of(temp.path() / "local.key"), 0600u);
}

TEST(ServerContext, ConfiguresTls12And13Only) {
  TempDir temp;
  tls::ensure_pair(temp.path());
  auto ctx = tls::server_context(temp.path());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);
}

TEST(ServerContext, InvalidOrMismatchedPairIsRefusedAndKept) {
  const auto now = std::chrono::system_clock::now();
  const auto pair = tls::make_pair(now);
  const auto other = tls::make_pair(now);
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"key in PEM", pair.certificate, pem_of(pair.key)},
      {"key in SEC1 form", pair.certificate, sec1_of(pair.key)},
      {"key of another certificate", pair.certificate, other.key},
      {"certificate not DER", "-----BEGIN CERTIFICATE-----\n", pair.key},
      {"certificate with data after it", pair.certificate + "x", pair.key},
      {"key with data after it", pair.certificate, pair.key + std::string(1, '\0')},
      {"empty key", pair.certificate, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    write(temp.path() / "local.cer", c.certificate);
    write(temp.path() / "local.key", c.key);
    tls::ensure_pair(temp.path());
    try {
      tls::server_context(temp.path());
      ADD_FAILURE() << "expected an error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), "本机 HTTPS 证书和私钥无效或不匹配");
      ASSERT_EQ(e.causes().size(), 2u);
      EXPECT_EQ(e.causes()[0], temp.path().string());
      EXPECT_FALSE(e.causes()[1].empty());
    }
    EXPECT_EQ(common::read_file(temp.path() / "local.cer"), c.certificate);
    EXPECT_EQ(common::read_file(temp.path() / "local.key"), c.key);
  }
}

TEST(ServerContext, MissingKeyCannotBeOpened) {
  TempDir temp;
  try {
    tls::server_context(temp.path());
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "无法打开本机 HTTPS 私钥");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{(temp.path() / "local.key").string(),
                                                     "No such file or directory"}));
  }
}

}  // namespace

namespace {

TEST(EnsurePair, FailedCertificateMoveTakesTheNewKeyBackOut) {
  TempDir temp;
  const fs::path dir = temp.path();
  fs::create_directories(dir / "local.cer" / "inside");  // the certificate cannot be replaced
  EXPECT_THROW(tls::ensure_pair(dir), common::Error);
  EXPECT_FALSE(fs::exists(dir / "local.key"));
  fs::remove_all(dir / "local.cer");
  tls::ensure_pair(dir);  // the next start makes a whole new pair
  EXPECT_NO_THROW(tls::server_context(dir));
}

}  // namespace
