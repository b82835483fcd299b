// The device-helper route in process, over a table of test rows: tokens,
// what an operation's outcome becomes, and the abnormal end.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "common/error.h"
#include "common/regex.h"
#include "main/device_api.h"

namespace {

using common::json;
using service::App;
using service::DeviceCall;
using service::DeviceTable;

constexpr std::uint16_t kMainPort = 18765;
constexpr std::uint16_t kDevicePort = 18767;
// Two origins the route accepts, so that the tests can show a token made for one being refused
// from the other.
constexpr const char* kOrigin = "http://127.0.0.1:19066";
constexpr const char* kOtherOrigin = "http://localhost:18766";

// What a test sees of a response. The body stays null when the response had none, and error()
// needs an object, since value() throws on other JSON types.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  json body;

  std::string error() const { return body.value("error", ""); }
};

class DeviceRoute : public ::testing::Test {
 protected:
  DeviceRoute() {
    app_->port = kMainPort;
    app_->device_port = kDevicePort;
    // This operation hands back the token it was given, which is how the tests learn it. The echo
    // operation returns the whole call, so a test can check what an ordinary operation gets to
    // see.
    table_["capabilities"] = [](App&, const DeviceCall& call) { return json{{"authToken", call.token}}; };
    table_["echo"] = [](App&, const DeviceCall& call) {
      return json{{"operation", call.operation}, {"token", call.token}, {"body", call.body}};
    };
  }

  // Sends one request through the route and waits for its answer.
  Reply send(const std::string& operation, const std::string& body = "{}",
             std::map<std::string, std::string> headers = {}) {
    http::Header header;
    header.method(http::beast::http::verb::post);
    header.target("/api/flash/" + operation);
    // emplace leaves an entry that is already there, so the headers a test passes in win over
    // these defaults.
    headers.emplace("host", "127.0.0.1:" + std::to_string(kDevicePort));
    headers.emplace("origin", kOrigin);
    headers.emplace("content-type", "application/json");
    for (const auto& [name, value] : headers) header.set(name, value);
    // The reader follows the contract the route relies on: nullopt when the body is longer than
    // the limit, otherwise the whole text. It holds body by reference, which works because send
    // does not return before the request is finished.
    http::Request request(header, !body.empty(), [&body](std::size_t limit) -> http::asio::awaitable<std::optional<std::string>> {
      if (body.size() > limit) co_return std::nullopt;
      co_return body;
    });
    std::optional<http::Response> response;
    http::asio::io_context io;
    service::RouteContext context{app_, &pool_};
    http::asio::co_spawn(
        io,
        [&]() -> http::asio::awaitable<void> {
          response = co_await service::device_route_with(table_, context, std::nullopt, 1024, request);
        },
        http::asio::detached);
    // Runs the coroutine on this thread. The response is filled in from inside it, so nothing may
    // read it before this call returns.
    io.run();
    Reply reply;
    reply.status = response->status;
    for (const auto& [name, value] : response->headers) reply.headers[name] = value;
    // An empty string is not valid JSON and parse would throw, so the body is left null.
    if (!response->body.empty()) reply.body = json::parse(response->body);
    return reply;
  }

  // Asks for the token as a page from that origin would. No authorization header is needed for
  // this one operation.
  std::string token(const std::string& origin = kOrigin) {
    auto reply = send("capabilities", "{}", {{"origin", origin}});
    EXPECT_EQ(reply.status, 200);
    return reply.body["authToken"];
  }

  std::shared_ptr<App> app_ = std::make_shared<App>();
  common::BlockingPool pool_;
  DeviceTable table_;
};

// The token is 64 hex digits, two UUIDs without their hyphens. In each half of 32, the pattern
// fixes the version digit 4 after 12 digits and the variant digit 8, 9, a or b after 3 more: 12 +
// 1 + 3 + 1 + 15 = 32.
TEST_F(DeviceRoute, TokensArePerOriginMadeOfTwoRandomUuidsAndStayTheSame) {
  auto first = token();
  static const boost::regex kTwoUuids("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(boost::regex_match(first, kTwoUuids)) << first;
  EXPECT_EQ(token(), first);
  auto other = token(kOtherOrigin);
  EXPECT_NE(other, first);
  // The first halves must differ too, so that no part is shared between origins.
  EXPECT_NE(other.substr(0, 32), first.substr(0, 32));

  // The header has to match exactly: a capital B, one space and the 64 digits, neither one more
  // nor one fewer. The token also has to be the one made for the origin of this very request.
  struct Case {
    std::string authorization;
    std::string origin;
    int status;
  } cases[] = {
      {"Bearer " + first, kOrigin, 200},
      {"", kOrigin, 401},
      {"bearer " + first, kOrigin, 401},
      {"Bearer  " + first, kOrigin, 401},
      {"Bearer " + first + "0", kOrigin, 401},
      {"Bearer " + first.substr(0, 63), kOrigin, 401},
      {"Bearer " + other, kOrigin, 401},
      {"Bearer " + first, kOtherOrigin, 401},
      {"Bearer " + other, kOtherOrigin, 200},
      {"Bearer " + first, "http://127.0.0.1:8765", 401},  // an allowed origin that has no token yet
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers{{"origin", c.origin}};
    // An empty entry in the table means that no authorization header is sent at all, not an empty
    // one.
    if (!c.authorization.empty()) headers["authorization"] = c.authorization;
    auto reply = send("echo", "{}", headers);
    EXPECT_EQ(reply.status, c.status) << c.authorization << " from " << c.origin;
    if (c.status == 401) {
      EXPECT_EQ(reply.error(), "请从 Quelor Studio 重新连接设备助手。");
    } else {
      EXPECT_EQ(reply.body["token"], "") << "only capabilities is given the token";
    }
  }
}

// The order of the checks shows in the token map: content type and fetch destination are checked
// before a token is made, the JSON body after. A refused body therefore leaves the token in place.
TEST_F(DeviceRoute, CapabilitiesKeepsItsTokenWhenTheBodyIsRefused) {
  // Refused before the token step: no token is made.
  EXPECT_EQ(send("capabilities", "{}", {{"origin", kOtherOrigin}, {"content-type", "text/plain"}}).status, 400);
  EXPECT_EQ(send("capabilities", "{}", {{"origin", kOtherOrigin}, {"sec-fetch-dest", "document"}}).status, 403);
  {
    // The inner scope releases the lock before the next requests, which add a token to this same
    // map.
    std::lock_guard lock(app_->device_tokens_lock);
    EXPECT_TRUE(app_->device_tokens.empty());
  }
  // "1" is valid JSON and "{" is not, but both get the same answer as a missing body, because only
  // an object is accepted.
  for (const char* body : {"[]", "{", "", "1"}) {
    auto reply = send("capabilities", body, {{"origin", kOtherOrigin}});
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.error(), "设备请求需要 JSON 对象。");
  }
  std::lock_guard lock(app_->device_tokens_lock);
  // Four refused requests from one origin made one token between them.
  ASSERT_EQ(app_->device_tokens.size(), 1u);
  EXPECT_EQ(app_->device_tokens.begin()->first, kOtherOrigin);
}

// The status follows the outermost message. The not-found text gives 404 when it is thrown
// directly, even with a detail attached, but 400 when it is only the cause of another error. A
// file system error is reduced to the system's text for its code, so the "x" does not reach the
// client.
TEST_F(DeviceRoute, OutcomesBecomeStatusesWithTheCorsHeaders) {
  table_["missing"] = [](App&, const DeviceCall&) -> json { throw common::Error("找不到此烧录任务。", {"job"}); };
  table_["wrapped"] = [](App&, const DeviceCall&) -> json {
    throw common::Error("无法读取任务", common::Error("找不到此烧录任务。"));
  };
  table_["system"] = [](App&, const DeviceCall&) -> json {
    throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory));
  };
  auto bearer = "Bearer " + token();
  struct Case {
    std::string operation;
    int status;
    json body;
  } cases[] = {
      {"echo", 200, {{"operation", "echo"}, {"token", ""}, {"body", {{"a", 1}}}}},
      {"missing", 404, {{"error", "找不到此烧录任务。: job"}}},
      {"wrapped", 400, {{"error", "无法读取任务: 找不到此烧录任务。"}}},
      {"system", 400, {{"error", common::system_message(ENOENT)}}},
  };
  for (const auto& c : cases) {
    auto reply = send(c.operation, R"({"a":1})", {{"authorization", bearer}});
    EXPECT_EQ(reply.status, c.status) << c.operation;
    EXPECT_EQ(reply.body, c.body) << c.operation;
    // The headers are checked on failures as well, since without the allowed origin a browser
    // would hide the error text from the page.
    EXPECT_EQ(reply.headers["access-control-allow-origin"], kOrigin) << c.operation;
    EXPECT_EQ(reply.headers["cache-control"], "no-store") << c.operation;
  }
}

// A logic_error is not one of the expected error types, so the client gets a fixed message with
// status 500 and the details go to stderr.
TEST_F(DeviceRoute, AnAbnormalEndIs500AndOneLineThatNamesNeitherTokenNorBody) {
  table_["broken"] = [](App&, const DeviceCall& call) -> json {
    throw std::logic_error("broken\ninside " + std::string(call.operation));
  };
  // The token is fetched before the capture starts, so the captured text covers the failing
  // request alone.
  auto secret = token();
  testing::internal::CaptureStderr();
  auto reply = send("broken", R"({"secret-body-text":"x"})", {{"authorization", "Bearer " + secret}});
  auto printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.error(), "设备助手处理请求失败。");
  EXPECT_EQ(reply.headers["access-control-allow-origin"], kOrigin);
  // The exception's message contains a line break. It must be printed as a space, giving "broken
  // inside broken", so that one failure stays one log line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("broken inside broken"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(secret), std::string::npos);
  EXPECT_EQ(printed.find("secret-body-text"), std::string::npos);
}

TEST_F(DeviceRoute, BodiesAreReadUpToTheListenersLimitInclusive) {
  auto bearer = "Bearer " + token();
  // The frame {"a":""} takes 8 characters, so 1016 times x makes exactly 1024, the limit that send
  // passes to the route.
  std::string exact = R"({"a":")" + std::string(1024 - 8, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(send("echo", exact, {{"authorization", bearer}}).status, 200);
  // The added space makes 1025 bytes and leaves the JSON valid, so only the size can be the reason
  // for the refusal.
  auto over = send("echo", exact + " ", {{"authorization", bearer}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(), "设备请求超过大小限制。");
  // This is 600 bytes, well under the limit. Nesting 300 levels deep must end in the ordinary
  // refusal that any array gets.
  EXPECT_EQ(send("echo", std::string(300, '[') + std::string(300, ']'), {{"authorization", bearer}}).error(),
            "设备请求需要 JSON 对象。");
}

}  // namespace
