// The HTTPS listener over real loopback connections, served by http::Server:
// verifying TLS clients, stalled clients and plain HTTP on the TLS port.
#include "tls/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <boost/asio/post.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "common/error.h"
#include "common/files.h"
#include "http/server.h"
#include "tls/certificate.h"
#include "tls/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tls::asio::ip::tcp;
using tls::test::TempDir;
namespace asio = tls::asio;

// An HTTPS server on a free loopback port answering "hello <path>".
class HttpsServer {
 public:
  // Port 0 leaves the choice of port to the system. Serving starts last, once every member the two
  // threads touch has been set.
  HttpsServer(const fs::path& dir, std::chrono::steady_clock::duration handshake_limit)
      : listener_(tls::listener(io_.get_executor(), dir, 0, handshake_limit)) {
    // Read once, before the threads start, so port() never touches listener_ from the test's
    // thread while the server is using it.
    port_ = listener_->local_port();
    http::Timeouts timeouts;
    timeouts.drain = 2s;
    server_ = std::make_shared<http::Server>(
        asio::make_strand(io_),
        [](http::Request& request) -> asio::awaitable<http::Response> {
          // Echoing the path lets a test check that the answer belongs to its own request.
          co_return http::owned(200, "text/plain", "hello " + std::string(request.path()));
        },
        timeouts);
    asio::co_spawn(asio::make_strand(io_), serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HttpsServer() {
    // Must come before the joins: io_.run() returns only when no work is left, so a server still
    // accepting would keep both threads, and this destructor, waiting.
    server_->stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> serve() {
    // Suspends once and resumes through the strand the coroutine was spawned on, so the accept
    // loop is entered on one of the threads running io_.
    co_await asio::post(asio::bind_executor(co_await asio::this_coro::executor, asio::use_awaitable));
    co_await server_->serve(*listener_);
  }

  // Declared first and so destroyed last, because the listener and the server both work on its
  // executor.
  asio::io_context io_;
  std::optional<tls::TlsListener> listener_;
  std::shared_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// What one fetch() offers and demands. With `trusted` empty, `host` only fills the Host header and
// is not compared with the certificate.
struct ClientOptions {
  std::string trusted;                 // DER certificate to trust; empty: verify nothing
  std::string host = "127.0.0.1";      // name or address the certificate must carry
  int max_version = 0;                 // 0: the library's highest
  std::vector<std::string> protocols;  // offered through ALPN
};

// Filled in step by step, so a failed handshake leaves version at 0, while a failed read still
// reports the version and protocol agreed on.
struct Fetched {
  std::string error;  // empty on success
  std::string body;
  int version = 0;
  std::string protocol;  // chosen through ALPN
};

// A blocking TCP connection to the loopback port whose reads and writes
// give up after `limit`.
common::Fd connect_loopback(std::uint16_t port, std::chrono::seconds limit) {
  common::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The limit holds for each single call, not for a whole exchange: a peer that keeps sending a
  // little can take longer in total.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is recorded as a test failure but does not stop here; the caller still
  // gets the descriptor and fails at its first use.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Takes the oldest entry of OpenSSL's per-thread error queue and clears the rest, so that nothing
// left over turns up in a later fetch(). With an empty queue the result is still "read: " or the
// like, never empty, which matters because callers take an empty error for success.
std::string tls_error(const char* step) {
  char text[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(step) + ": " + text;
}

// The body of one HTTP/1.1 response read from `ssl`, delimited by its
// Content-Length; nullopt when the stream ends first.
std::optional<std::string> read_response(SSL* ssl) {
  std::string received;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    // The search runs over everything received so far, since the blank line may be split between
    // two reads. Once it is found, head_end is set and the head is not parsed again.
    if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
      std::string head = received.substr(0, head_end);
      // Header names are case-insensitive, so the head is lowered before the search.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto field = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:". stoul skips the blank after the colon and stops
      // at the line's end. Without the field, length stays 0 and the body is empty.
      if (field != std::string::npos) length = std::stoul(head.substr(field + 17));
      head_end += 4;
    }
    // With the blank line at offset 80, head_end is 84 and a 12-byte body is complete at 96 bytes.
    // Waiting for the length, not for the end of the stream, lets the connection stay open.
    if (head_end != std::string::npos && received.size() >= head_end + length) {
      return received.substr(head_end, length);
    }
    char chunk[4096];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    // A close, an error and the socket's time-out all end up here.
    if (n <= 0) return std::nullopt;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

// One HTTPS GET with a 10 s limit on every read and write.
Fetched fetch(std::uint16_t port, const std::string& path, const ClientOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails instead
  Fetched out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!options.trusted.empty()) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const auto* der = reinterpret_cast<const unsigned char*>(options.trusted.data());
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(options.trusted.size()));
    EXPECT_NE(cert, nullptr);
    // The store takes its own reference, which is why the certificate can be freed right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert);
    X509_free(cert);
    // A client context verifies nothing by default; without this call the trusted certificate
    // would have no effect on the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (options.max_version) SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
  if (!options.protocols.empty()) {
    // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 02 h2 08
    // http/1.1, 12 bytes in all. A name must therefore fit in 255 bytes.
    std::string wire;
    for (const auto& p : options.protocols) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  common::Fd fd = connect_loopback(port, 10s);
  // Declared after fd, so the SSL object is freed before the descriptor closes. SSL_set_fd does
  // not take ownership; fd remains the one that closes it.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (!options.trusted.empty()) {
    // The name the certificate must carry: an address, else a host name.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str()) != 1) SSL_set1_host(ssl.get(), options.host.c_str());
  }
  if (SSL_connect(ssl.get()) != 1) {
    out.error = tls_error("handshake");
    return out;
  }
  out.version = SSL_version(ssl.get());
  // These stay null and 0 when the server selects no protocol, which leaves out.protocol empty.
  const unsigned char* chosen = nullptr;
  unsigned chosen_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_length);
  out.protocol.assign(reinterpret_cast<const char*>(chosen), chosen_length);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + options.host + "\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    out.error = tls_error("write");
    return out;
  }
  auto body = read_response(ssl.get());
  if (!body) {
    out.error = tls_error("read");
    return out;
  }
  out.body = *body;
  // Sends the closing alert without waiting for the server's. The result is ignored because the
  // body is already complete.
  SSL_shutdown(ssl.get());
  return out;
}

// A plain blocking TCP client with a 30 s receive time-out.
class RawClient {
 public:
  // The time-out has to outlast the server's handshake limit, or read_until_closed() gives up
  // before the server has closed.
  explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port, 30s)) {}
  void send(std::string_view bytes) { ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything received until the peer closes (true) or the time-out (false).
  std::pair<std::string, bool> read_until_closed() {
    std::string received;
    for (;;) {
      char chunk[4096];
      auto n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // A reset counts as closed too, since a peer that closes with unread bytes may answer with
      // one. A time-out sets a different errno and yields false.
      return {received, n == 0 || errno == ECONNRESET};
    }
  }

 private:
  common::Fd fd_;
};

// Each test gets its own fixture object and with it an empty directory for the certificate pair.
class ListenerTest : public ::testing::Test {
 protected:
  // Reads the file at the time of the call, so in a fresh directory it must follow the
  // construction of the server, which puts the pair there.
  std::string certificate() { return common::read_file(temp_.path() / "local.cer"); }
  TempDir temp_;
};

TEST_F(ListenerTest, VerifyingClientsCompleteRequestsOverTls12And13WithoutAlpn) {
  HttpsServer server(temp_.path(), tls::kHandshakeLimit);
  EXPECT_NE(server.port(), 0);
  struct Case {
    std::string host;
    int max_version;
    int expected_version;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, TLS1_3_VERSION},
      {"localhost", 0, TLS1_3_VERSION},
      {"127.0.0.1", TLS1_2_VERSION, TLS1_2_VERSION},
      {"localhost", TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.max_version));
    ClientOptions options;
    options.trusted = certificate();
    options.host = c.host;
    options.max_version = c.max_version;
    // Offered so that the empty protocol below shows the server's choice and not a client that
    // never asked.
    options.protocols = {"h2", "http/1.1"};
    auto fetched = fetch(server.port(), "/api/x", options);
    EXPECT_EQ(fetched.error, "");
    EXPECT_EQ(fetched.body, "hello /api/x");
    EXPECT_EQ(fetched.version, c.expected_version);
    EXPECT_EQ(fetched.protocol, "") << "no application protocol is negotiated";
  }

  // The same certificate is trusted here, so only the name can make the handshake fail.
  ClientOptions elsewhere;
  elsewhere.trusted = certificate();
  elsewhere.host = "example.com";
  EXPECT_NE(fetch(server.port(), "/", elsewhere).error, "") << "the certificate names only this machine";
}

TEST_F(ListenerTest, ExpiredCertificateIsStillServed) {
  // 24 * 1000 hours is 1000 days back. The pair has to be on disk before the server is built, so
  // that the listener finds it instead of making one.
  auto old = tls::make_pair(std::chrono::system_clock::now() - std::chrono::hours(24 * 1000));
  tls::test::write(temp_.path() / "local.cer", old.certificate);
  tls::test::write(temp_.path() / "local.key", old.key);
  HttpsServer server(temp_.path(), tls::kHandshakeLimit);
  // Default options verify nothing; a verifying client would turn the expired certificate down.
  auto fetched = fetch(server.port(), "/old", ClientOptions{});
  EXPECT_EQ(fetched.error, "");
  EXPECT_EQ(fetched.body, "hello /old");
  // The file must hold the same bytes as before: serving an expired pair neither renews nor
  // replaces it.
  EXPECT_EQ(certificate(), old.certificate);
}

TEST_F(ListenerTest, StalledClientDoesNotHoldUpTheNext) {
  // A limit far beyond the client's deadline: handshakes taken one after
  // another would make the second client time out.
  HttpsServer server(temp_.path(), std::chrono::minutes(5));
  // Connected first and silent throughout, so its handshake is still pending during the whole of
  // the second client's request. Declared after the server, it closes before the server is torn
  // down.
  RawClient stalled(server.port());
  ClientOptions options;
  options.trusted = certificate();
  auto fetched = fetch(server.port(), "/next", options);
  EXPECT_EQ(fetched.error, "");
  EXPECT_EQ(fetched.body, "hello /next");
}

TEST_F(ListenerTest, StalledClientIsClosedSilentlyAtTheLimit) {
  // The service's own limit: only a client that sends nothing reaches it,
  // while the next client's handshake, however slow the machine, does not.
  HttpsServer server(temp_.path(), tls::kHandshakeLimit);
  // Begins after the server is up, and is read only after the later fetch, so it covers the
  // dropped client and the request that follows.
  testing::internal::CaptureStderr();
  RawClient stalled(server.port());
  auto [received, closed] = stalled.read_until_closed();
  EXPECT_TRUE(closed);
  EXPECT_EQ(received, "");
  EXPECT_EQ(fetch(server.port(), "/after", ClientOptions{}).body, "hello /after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ListenerTest, PlainHttpIsClosedSilently) {
  HttpsServer server(temp_.path(), tls::kHandshakeLimit);
  testing::internal::CaptureStderr();
  RawClient plain(server.port());
  plain.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto [received, closed] = plain.read_until_closed();
  EXPECT_TRUE(closed);
  // A TLS alert may come back before the close, so the text need not be empty; it just must not
  // contain an HTTP answer.
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
  EXPECT_EQ(fetch(server.port(), "/after", ClientOptions{}).body, "hello /after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ListenerTest, TakenPortIsRefusedWithItsNumberBeforeTheDirectoryIsTouched) {
  asio::io_context io;
  // This constructor opens, binds and listens, and the acceptor lives to the end of the test, so
  // the port stays taken.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();
  const fs::path dir = temp_.path() / "tls";
  try {
    tls::listener(io.get_executor(), dir, port);
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    // The message says that the local HTTPS port cannot be listened on and names it; the system's
    // own reason is kept apart as the cause.
    EXPECT_EQ(e.message(), "无法监听本机 HTTPS 端口 " + std::to_string(port));
    EXPECT_EQ(e.causes(), std::vector<std::string>{"Address already in use"});
  }
  // The directory never existed, so its absence shows that the port is claimed before any file is
  // written.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ListenerTest, PortIsReleasedWhenThePairIsRefused) {
  tls::test::write(temp_.path() / "local.cer", "not a certificate");
  tls::test::write(temp_.path() / "local.key", "not a key");
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Finds a free port and gives it up at the end of the block, as the listener needs to bind it
    // itself.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  try {
    tls::listener(io.get_executor(), temp_.path(), port);
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    // The message says that the certificate and private key are invalid or do not match.
    EXPECT_EQ(e.message(), "本机 HTTPS 证书和私钥无效或不匹配");
  }
  // Opened and bound by hand because the acceptor's endpoint constructor sets SO_REUSEADDR by
  // default. Without that option, a port still held by the failed listener shows up in ec.
  tcp::acceptor again(io);
  again.open(tcp::v4());
  boost::system::error_code ec;
  again.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ListenerTest, ListenerOnAFixedPortReportsIt) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  auto listener = tls::listener(io.get_executor(), temp_.path(), port);
  EXPECT_EQ(listener.local_port(), port);
  listener.close();
  // After close() there is no port to report, and asking is an error instead of returning 0 or the
  // old number.
  EXPECT_THROW(listener.local_port(), common::Error);
}

}  // namespace
