// The download policy of the HTTP client against a small loopback server,
// and the accepted and refused forms of the download test hook.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "fetch/fetch.h"
#include "fetch/origin.h"

namespace {

using namespace std::chrono_literals;

// A one-thread HTTP server on 127.0.0.1 answering canned replies by path.
// A path with no reply is never answered (the connection is held open until
// the server stops), which is how the tests produce a time-out.
class LocalServer {
 public:
  explicit LocalServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    ::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  unsigned short port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0) break;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
        if (head[0] < 'A' || head[0] > 'Z') break;  // not HTTP (a TLS hello)
      }
      if (head.find("\r\n\r\n") == std::string::npos) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      auto start = head.find(' ') + 1;
      auto path = head.substr(start, head.find(' ', start) - start);
      auto reply = replies_.find(path);
      if (reply == replies_.end()) {
        held_.push_back(fd);
        continue;
      }
      std::string_view rest = reply->second;
      while (!rest.empty()) {
        auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::vector<int> held_;  // serve thread only
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

std::string reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

fetch::Request request(std::string url, std::size_t max_body = 1024) {
  fetch::Request r;
  r.url = std::move(url);
  r.max_body = max_body;
  r.timeout = 5s;
  return r;
}

TEST(DownloadOrigin, AcceptsOnlyExactLoopbackOrigins) {
  for (const char* ok : {"http://127.0.0.1:8080", "http://localhost:1", "http://localhost:65535"}) {
    EXPECT_EQ(fetch::loopback_origin(ok), std::optional<std::string>(ok)) << ok;
  }
  for (const char* refused :
       {"https://127.0.0.1:8080", "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:0",
        "http://127.0.0.1:65536", "http://127.0.0.1:08080", "http://127.0.0.1:8080/",
        "http://127.0.0.1:+80", "http://127.0.0.1:80 ", " http://127.0.0.1:80",
        "http://127.0.0.2:8080", "http://LOCALHOST:8080", "HTTP://localhost:8080",
        "http://[::1]:8080", "http://studio.quelor.example:80", "http://127.0.0.1:80@evil.example",
        "http://127.0.0.1.evil.example:80", "http://user@127.0.0.1:80", ""}) {
    EXPECT_EQ(fetch::loopback_origin(refused), std::nullopt) << refused;
  }
}

TEST(DownloadOrigin, LoopbackUrlsNeedTheExactOriginThenAPathQueryOrEnd) {
  EXPECT_TRUE(fetch::is_loopback_url("http://127.0.0.1:5000"));
  EXPECT_TRUE(fetch::is_loopback_url("http://127.0.0.1:5000/a/b"));
  EXPECT_TRUE(fetch::is_loopback_url("http://localhost:5000?x=1"));
  EXPECT_FALSE(fetch::is_loopback_url("http://127.0.0.1:5000@evil.example/"));
  EXPECT_FALSE(fetch::is_loopback_url("http://127.0.0.1:5000.evil.example/"));
  EXPECT_FALSE(fetch::is_loopback_url("https://127.0.0.1:5000/"));
  EXPECT_FALSE(fetch::is_loopback_url("http://evil.example/http://127.0.0.1:5000/"));
}

TEST(DownloadOrigin, UnsetAcceptedAndRefusedValues) {
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& line) { warnings.push_back(line); };
  EXPECT_EQ(fetch::resolve_download_origin(nullptr, warn), common::kHostedOrigin);
  EXPECT_EQ(fetch::resolve_download_origin("", warn), common::kHostedOrigin);
  EXPECT_EQ(fetch::resolve_download_origin("http://localhost:9000", warn), "http://localhost:9000");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(fetch::resolve_download_origin("http://evil.example:9000", warn), common::kHostedOrigin);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("QUELOR_STUDIO_DOWNLOAD_ORIGIN"), std::string::npos);
  EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
}

TEST(Escape, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(fetch::escape("v2026.1.2.3-a_b~"), "v2026.1.2.3-a_b~");
  EXPECT_EQ(fetch::escape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(CurlClient, ReadsStatusAndBodyAndSendsTheUserAgent) {
  LocalServer server({{"/ok", reply(200, "hello")}, {"/missing", reply(404, "no")}});
  fetch::CurlClient client;
  auto ok = client.get(request(server.url("/ok")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.body, "hello");
  EXPECT_FALSE(ok.over_limit);
  auto missing = client.get(request(server.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  ASSERT_FALSE(server.requests().empty());
  EXPECT_NE(server.requests()[0].find("User-Agent: " + fetch::user_agent() + "\r\n"),
            std::string::npos);

  auto own = request(server.url("/ok"));
  own.user_agent = "Quelor-Studio/1.1.0";
  client.get(own);
  EXPECT_NE(server.requests().back().find("User-Agent: Quelor-Studio/1.1.0\r\n"), std::string::npos);
}

TEST(CurlClient, CapsTheBodyWhileItStreams) {
  std::string big(300000, 'x');
  LocalServer server({{"/exact", reply(200, "12345")}, {"/big", reply(200, big)}});
  fetch::CurlClient client;
  auto exact = client.get(request(server.url("/exact"), 5));
  EXPECT_FALSE(exact.over_limit);
  EXPECT_EQ(exact.body, "12345");
  auto over = client.get(request(server.url("/big"), 8192));
  EXPECT_TRUE(over.over_limit);
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body.size(), 8192u);
}

TEST(CurlClient, RedirectsAreAnsweredAsTheyAreOrFollowedOnlyToHttps) {
  LocalServer server({{"/target", reply(200, "target")}});
  // The redirect's target is only known once the port is.
  LocalServer redirecting(
      {{"/moved", reply(302, "", "Location: " + server.url("/target") + "\r\n")}});
  fetch::CurlClient client;
  auto not_followed = client.get(request(redirecting.url("/moved")));
  EXPECT_EQ(not_followed.status, 302);
  auto follow = request(redirecting.url("/moved"));
  follow.max_redirects = 10;
  EXPECT_THROW(client.get(follow), common::Error);
  for (const auto& head : server.requests()) EXPECT_EQ(head.find("/target"), std::string::npos);
}

TEST(CurlClient, PlainHttpOnlyToTheHookOrigins) {
  LocalServer server({{"/ok", reply(200, "hello")}});
  fetch::CurlClient client;
  auto other_loopback = "http://127.0.0.2:" + std::to_string(server.port()) + "/ok";
  EXPECT_THROW(client.get(request(other_loopback)), common::Error);
  EXPECT_THROW(client.get(request("http://studio.quelor.example/ok")), common::Error);
  EXPECT_TRUE(server.requests().empty());
  // HTTPS to a server that does not speak TLS fails instead of falling back.
  auto tls = "https://127.0.0.1:" + std::to_string(server.port()) + "/ok";
  EXPECT_THROW(client.get(request(tls)), common::Error);
}

TEST(CurlClient, TimeOutAndCancelEndTheTransferWithAnError) {
  LocalServer server({});
  fetch::CurlClient client;
  auto slow = request(server.url("/silent"));
  slow.timeout = 300ms;
  try {
    client.get(slow);
    ADD_FAILURE() << "no time-out";
  } catch (const common::Error& e) {
    EXPECT_NE(e.message().find("/silent"), std::string::npos) << e.joined();
  }
  std::atomic<bool> cancel{true};
  auto cancelled = request(server.url("/silent"));
  cancelled.cancel = &cancel;
  try {
    client.get(cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "下载已取消。");
  }
}

TEST(CurlClient, TransportFailureNamesTheUrl) {
  LocalServer server({});
  auto port = server.port();
  fetch::CurlClient client;
  // A port nobody listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ASSERT_NE(ntohs(addr.sin_port), port);
  try {
    client.get(request(url));
    ADD_FAILURE() << "connected";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "请求 " + url + " 失败");
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

}  // namespace
