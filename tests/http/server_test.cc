// The server core against raw sockets: what a browser or curl sends, byte
// for byte, and what comes back.
#include "http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/blocking_pool.h"
#include "http/offload.h"

namespace {

// A blocking client socket with a receive time-out.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // After five seconds without data recv fails, so a reply that never comes makes the test fail
    // instead of hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }
  void send(std::string_view bytes) {
    // One send may take only part of the bytes, so the rest is sent in turn. An error ends the
    // loop silently and the test notices it by the missing reply; MSG_NOSIGNAL keeps a connection
    // closed by the server from killing the process with SIGPIPE.
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` appears (or the peer closes / times out).
  std::string read_until(std::string_view marker) {
    while (buffer_.find(marker) == std::string::npos) {
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    auto at = buffer_.find(marker);
    if (at == std::string::npos) return std::exchange(buffer_, {});
    // Bytes after the marker stay in buffer_ for the next call, because one recv can bring the end
    // of one reply together with the start of the next.
    auto out = buffer_.substr(0, at + marker.size());
    buffer_.erase(0, at + marker.size());
    return out;
  }
  // Reads one whole response whose body has Content-Length.
  std::string response() {
    auto head = read_until("\r\n\r\n");
    auto at = head.find("Content-Length: ");
    // The name with its colon and space is 16 characters long, and stoul stops at the carriage
    // return: "Content-Length: 10" gives 10. A head without the field counts as having an empty
    // body.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buffer_.size() < length) {
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    auto body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return head + body;
  }
  // True only for an orderly close with nothing left over: unread bytes in buffer_, a byte that
  // still arrives, a reset or the receive time-out all give false.
  bool closed_by_peer() {
    char c;
    return buffer_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

// The fixture has a name: its handler hands http::offload a lambda, and a
// coroutine frame of a header's template with a member of a type local to
// this file draws GCC's -Wsubobject-linkage when the file is compiled as
// part of a unity batch.
namespace http_test {

using namespace http;

// Runs a real server on a loopback port, with two threads driving io_ while the test's own thread
// plays the client. The handler is a member of the fixture, so the threads must be joined before
// the members go away; TearDown sees to that.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which is read back before the acceptor is moved
    // away. The acceptor listens from here on, so a client can connect before serve() has run.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    listener_ = std::make_unique<TcpListener>(std::move(acceptor));
    Timeouts timeouts;
    timeouts.drain = std::chrono::seconds(2);
    server_ = std::make_shared<Server>(asio::make_strand(io_), [this](Request& r) { return handle(r); },
                                       timeouts);
    asio::co_spawn(asio::make_strand(io_), serve(), asio::detached);
    // The threads start after co_spawn because run() returns at once on a context that has no
    // work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The stop has to come before the joins, since run() returns only when no work is left. After
    // the stop test this is a second stop, with threads_ already empty.
    server_->stop();
    for (auto& t : threads_) t.join();
  }
  asio::awaitable<void> serve() {
    co_await asio::post(asio::bind_executor(co_await asio::this_coro::executor, asio::use_awaitable));
    co_await server_->serve(*listener_);
    // Reached only once serve() has returned, which is how the stop test knows that the server
    // came to its end.
    served_ = true;
  }

  // /echo reads up to 10 bytes; /slow waits on the pool for `release_`;
  // everything else answers without reading the body.
  asio::awaitable<Response> handle(Request& request) {
    if (request.path() == "/echo") {
      auto body = co_await request.read_body(10);
      if (!body) {
        auto r = error(413, "too large");
        // The rest of a refused body may still be on its way, and on a connection kept open it
        // would be taken for the next request.
        r.close = true;
        co_return r;
      }
      co_return owned(200, "text/plain", *body);
    }
    if (request.path() == "/slow") {
      // The wait blocks a pool thread, not one of the two threads of io_, so other connections and
      // stop() still make progress. A test that asks for /slow must call release(), as the wait
      // has no time-out.
      co_await offload(pool_, [this] {
        std::unique_lock lock(mutex_);
        // The predicate covers a release() that came before the wait began, as well as spurious
        // wake-ups.
        release_cv_.wait(lock, [this] { return release_; });
      });
      co_return owned(200, "text/plain", "slow");
    }
    if (request.path() == "/throw") throw std::logic_error("bug");
    co_return owned(200, "text/plain", std::string(request.path()));
  }

  void release() {
    // Setting the flag under the mutex keeps the notification from falling between the waiter's
    // check of release_ and its sleep, where it would be lost.
    std::lock_guard lock(mutex_);
    release_ = true;
    release_cv_.notify_all();
  }

  // Declared first and so destroyed last: the listener and the server's strand refer to this
  // context.
  asio::io_context io_;
  common::BlockingPool pool_;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::atomic<bool> served_{false};
  std::mutex mutex_;
  std::condition_variable release_cv_;
  bool release_ = false;
};

}  // namespace http_test

namespace {

using http::header;
using http_test::ServerTest;
namespace beast = http::beast;

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client client(port_);
  // Both requests go out together, so the server has to keep the second one while it answers the
  // first.
  client.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = client.response();
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(first.find("\r\n\r\n/a"), std::string::npos) << first;
  EXPECT_NE(client.response().find("\r\n\r\n/b"), std::string::npos);
}

TEST_F(ServerTest, BodyOfExactlyTheLimitIsReadOneMoreIsRefusedAndCloses) {
  Client ok(port_);
  ok.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  auto reply = ok.response();
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\n0123456789"), std::string::npos);

  Client over(port_);
  over.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890");
  auto refused = over.response();
  EXPECT_NE(refused.find("413"), std::string::npos);
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(over.closed_by_peer());

  Client chunked(port_);
  // No length is announced here and neither chunk passes the limit alone; 6 + 6 = 12 bytes do, so
  // the limit has to hold for the running total.
  chunked.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n");
  EXPECT_NE(chunked.response().find("413"), std::string::npos);
}

TEST_F(ServerTest, BodyOfUnknownLengthIsRefusedAndNeverServedAsTheNextRequest) {
  const char* codings[] = {"chunked, identity", "gzip", "identity", "chunked, gzip", ""};
  for (const char* coding : codings) {
    Client client(port_);
    // The GET behind the head would be answered as a request of its own if the server took the
    // body for empty. One 400 followed by the close shows that it was not.
    client.send(std::string("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ") + coding +
                "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    auto reply = client.response();
    // Searching backwards from position 0 can match only there, so this tests that the reply
    // starts with the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << coding << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << coding;
    EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"请求 JSON 无效。\"}"), std::string::npos) << reply;
    EXPECT_TRUE(client.closed_by_peer()) << coding;
  }
  // Chunked as the last coding delimits the body: served as usual.
  Client chunked(port_);
  // The bytes "abc" are not gzip data and still come back unchanged: the chunk framing is removed,
  // the inner coding is not undone.
  chunked.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.response().find("\r\n\r\nabc"), std::string::npos);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Client client(port_);
  // Only the head is sent. A server that waited for the body first would leave the next read to
  // time out and return an empty string.
  client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("abc");
  EXPECT_NE(client.response().find("\r\n\r\nabc"), std::string::npos);

  Client too_large(port_);
  too_large.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\nExpect: 100-continue\r\n\r\n");
  // The refusal must be the first thing to arrive. An interim 100 has no Content-Length, so
  // response() would return it alone and the search for 413 would fail.
  EXPECT_NE(too_large.response().find("HTTP/1.1 413"), std::string::npos);
}

TEST_F(ServerTest, UnreadBodyEndsTheConnectionAfterTheReply) {
  Client client(port_);
  client.send("POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto reply = client.response();
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ServerTest, HeadCarriesTheLengthButNoBody) {
  Client client(port_);
  client.send("HEAD /abc HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  // Not response(): it would wait for the 4 bytes announced for "/abc" and take them from the
  // reply to the second request.
  auto head = client.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 4"), std::string::npos) << head;
  EXPECT_NE(client.response().find("\r\n\r\n/x"), std::string::npos);
}

TEST_F(ServerTest, HandlerExceptionBecomesA500AndTheServerGoesOn) {
  Client client(port_);
  client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.response().find("HTTP/1.1 500"), std::string::npos);
  EXPECT_NE(client.response().find("\r\n\r\n/ok"), std::string::npos);
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndLetsBusyOnesFinish) {
  Client idle(port_);
  idle.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  // The reply is read to its end so that this connection is between requests when stop() comes.
  idle.response();
  Client busy(port_);
  // The loop below waits until the handler's job is in the pool. Without it stop() could come
  // before this request was read and find the connection idle.
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (pool_.in_flight() == 0) std::this_thread::yield();
  server_->stop();
  // Checked before release(), so the idle connection must close while the busy one is still held.
  EXPECT_TRUE(idle.closed_by_peer());
  release();
  auto reply = busy.response();
  EXPECT_NE(reply.find("\r\n\r\nslow"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  for (auto& t : threads_) t.join();
  // TearDown joins whatever is in threads_, and joining a thread twice throws.
  threads_.clear();
  EXPECT_TRUE(served_);
}

TEST(HeaderRule, OnlyVisibleAsciiAndTabCount) {
  beast::http::fields fields;
  fields.insert("Origin", "http://127.0.0.1:1");
  // insert() adds a second field beside the first instead of replacing it, so the lookup meets two
  // Origins and must give the first.
  fields.insert("Origin", "http://second");
  fields.insert("X-Tab", "a\tb");
  fields.insert("X-Utf8", "caf\xc3\xa9");
  EXPECT_EQ(header(fields, "origin"), "http://127.0.0.1:1");
  EXPECT_EQ(header(fields, "x-tab"), "a\tb");
  // The two bytes of the accented letter lie outside ASCII, and the value then reads like that of
  // a missing field.
  EXPECT_EQ(header(fields, "x-utf8"), "");
  EXPECT_EQ(header(fields, "missing"), "");
}

}  // namespace
