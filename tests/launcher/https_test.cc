// The HTTPS check after ready: what the probe's outcome makes of the
// status and the Safari button, with the fake serving the service's kind
// of certificate and an NSS database that does or does not trust it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "launcher/core/texts.h"
#include "support.h"

namespace launcher::testing {
namespace {

std::string failed(const std::string& description) {
  return s(text::kHttpsFailed) + (description.empty() ? "" : "（" + description + "）") +
         s(text::kHttpsFailedTail);
}

TEST(Https, OutcomesOfTheProbe) {
  struct Case {
    const char* name;
    bool serve_tls;
    bool certificate_file;
    bool trusted;
    nlohmann::json https_answer;
    std::string status;
    bool safari_enabled;
    std::string_view safari_title;
  };
  const Case cases[] = {
      {"nothing on the HTTPS port", false, true, false, good_answer(), failed("未能连接到服务器"), false,
       text::kEnableSafari},
      {"untrusted, certificate file present", true, true, false, good_answer(), s(text::kHttpsUntrusted),
       true, text::kEnableSafari},
      {"untrusted, certificate file absent", true, false, false, good_answer(),
       failed("此服务器的证书不受信任"), false, text::kEnableSafari},
      {"trusted", true, true, true, good_answer(), s(text::kHttpsReady), false, text::kSafariEnabled},
      {"trusted, no allow-origin", true, true, true,
       answer(200, R"({"studioSourceWorkspace":true})", nullptr), failed(""), false, text::kEnableSafari},
      {"trusted, not a workspace", true, true, true, answer(200, R"({"studioSourceWorkspace":false})"),
       failed(""), false, text::kEnableSafari},
      {"trusted, status 500", true, true, true, answer(500, R"({"studioSourceWorkspace":true})"), failed(""),
       false, text::kEnableSafari},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.make_pair();
    nlohmann::json fake = {{"httpsAnswer", c.https_answer}};
    if (c.serve_tls) {
      fake["cert"] = (box.pair_dir() / "cert.pem").string();
      fake["key"] = (box.pair_dir() / "key.pem").string();
    }
    box.install_fake(fake);
    if (c.certificate_file) {
      fs::create_directories(box.support / "tls");
      fs::copy_file(box.pair_dir() / "local.cer", box.support / "tls/local.cer");
    }
    Config config = box.config();
    config.nss_db = box.root / "nssdb";
    if (c.trusted) nss_add(config.nss_db, box.pair_dir() / "local.cer");
    auto assistant = box.start(config);
    poll_until_https_reported(box, *assistant);

    EXPECT_EQ(box.view->status, c.status);
    EXPECT_EQ(box.view->buttons[Button::safari].enabled, c.safari_enabled);
    EXPECT_EQ(box.view->buttons[Button::safari].title, c.safari_title);
    EXPECT_TRUE(box.view->buttons[Button::local].enabled);
    if (c.trusted) {  // an untrusted handshake never gets to the request
      ASSERT_EQ(box.https_probes().size(), 1u);
      EXPECT_EQ(box.https_probes()[0], "/api/source-workspace/probe https://studio.quelor.example");
    }
    EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::later);
    box.loop->run_until([&] { return box.view->closes == 1; });
  }
}

TEST(Https, ProbeKeepsTheLeafAndNamesTheCertificateProblem) {
  Sandbox box;
  box.make_pair();
  box.install_fake({{"cert", (box.pair_dir() / "cert.pem").string()},
                    {"key", (box.pair_dir() / "key.pem").string()}});
  auto assistant = box.start(box.config());
  ProbeRequest request{box.config().https_probe, "https://studio.quelor.example", 60000ms,
                       box.root / "no-database"};
  ProbeResult untrusted = probe(request);
  EXPECT_EQ(untrusted.certificate, CertificateProblem::untrusted);
  EXPECT_EQ(untrusted.presented, read_file(box.pair_dir() / "local.cer"));
  EXPECT_EQ(untrusted.error, s(text::kUntrusted));

  request.nss_db = box.root / "nssdb";
  nss_add(*request.nss_db, box.pair_dir() / "local.cer");
  ProbeResult trusted = probe(request);
  EXPECT_FALSE(trusted.error) << *trusted.error;
  EXPECT_TRUE(https_passed(trusted, "https://studio.quelor.example"));
  EXPECT_EQ(trusted.presented, untrusted.presented);

  // Trusted as an authority only for other sites' certificates: the NSS
  // entry without TLS trust adds nothing.
  Sandbox other;
  other.make_pair();
  request.nss_db = other.root / "nssdb";
  nss_add(*request.nss_db, box.pair_dir() / "local.cer", ",,");
  EXPECT_EQ(probe(request).certificate, CertificateProblem::untrusted);
  assistant->should_terminate();
  box.loop->run_until([&] { return box.view->closes == 1; });
}

// The probe reads its anchors before it connects: the server's handshake
// limit runs from its accept, and a bundle read during the handshake (as
// libcurl does by default) outlasted it on a busy machine. The bundle here
// is a FIFO whose writer marks the bundle written before it closes, so the
// probe can only finish reading after the mark.
TEST(Https, TheProbeReadsItsAnchorsBeforeItConnects) {
  Sandbox box;
  box.make_pair();
  const fs::path fifo = box.root / "bundle.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pem = read_file(box.pair_dir() / "cert.pem");
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);  // until a reader opens it
    if (fd < 0) return;
    const bool whole = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    written = whole;
    ::close(fd);
  });

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<int> read_first{-1};  // at the accept: 1 when the bundle was read
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    read_first = written ? 1 : 0;
    ::close(connection);  // no handshake: the probe fails
  });

  ProbeRequest request{"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/",
                       "https://studio.quelor.example", 60000ms, std::nullopt, fifo};
  EXPECT_TRUE(probe(request).error);
  // Frees the writer and the server should the probe have skipped them.
  const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  EXPECT_EQ(read_first, 1);

  // A bundle that cannot be read fails the probe, as libcurl's own did.
  request.ca_bundle = box.root / "no-bundle.pem";
  EXPECT_EQ(probe(request).error, s(text::kTlsFailed));
}

}  // namespace
}  // namespace launcher::testing
