// The debugging session against an in-memory port and a hand-driven clock:
// every rule of connect, send, read, close, expiry and the ticker.
#include "wdx/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "frames.h"
#include "wdx/hex.h"
#include "wdx/protocol.h"

namespace {

using common::json;
using namespace std::chrono_literals;
using wdx_test::kAck;
using wdx_test::kHandshake;
using wdx_test::kReady;

constexpr char kPort[] = "/dev/cu.screen";

// Built from iterators, so zero bytes such as those in a frame's length stay in the string and its
// size is the byte count.
std::string bytes_of(const std::string& hex_text) {
  auto bytes = wdx::decode(hex_text);
  return std::string(bytes.begin(), bytes.end());
}

// What the port under test has received and will hand out; shared with
// the test after the port moved into the session.
struct Line {
  std::mutex mutex;
  std::deque<std::string> incoming;  // one element per read
  std::string written;
  // While set, a read throws it even when bytes are queued, and it stays set until the test resets
  // it.
  std::optional<common::Error> read_error;
  std::optional<common::Error> write_error;
  bool closed = false;
  // When set, a read blocks until `release` is set (a slow drain).
  bool block = false;
  bool blocked = false;
  bool release = false;
  std::condition_variable changed;
};

class FakePort final : public serial::Port {
 public:
  explicit FakePort(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  ~FakePort() override {
    std::lock_guard lock(line_->mutex);
    line_->closed = true;
  }

  // Takes from one queued element per call and answers 0 when the queue is empty, like a read that
  // timed out. An element longer than the buffer is handed out in parts: with room for 1,024
  // bytes, a 1,500-byte element gives 1,024 and then 476.
  std::size_t read(std::span<char> buffer) override {
    std::unique_lock lock(line_->mutex);
    if (line_->block) {
      line_->blocked = true;
      line_->changed.notify_all();
      line_->changed.wait(lock, [&] { return line_->release; });
    }
    if (line_->read_error) throw *line_->read_error;
    if (line_->incoming.empty()) return 0;
    std::string& next = line_->incoming.front();
    std::size_t n = std::min(buffer.size(), next.size());
    std::copy_n(next.begin(), n, buffer.begin());
    next.erase(0, n);
    // An emptied element has to go, or the next read would return 0 and hide the elements behind
    // it.
    if (next.empty()) line_->incoming.pop_front();
    return n;
  }
  void write(std::string_view bytes) override {
    std::lock_guard lock(line_->mutex);
    if (line_->write_error) throw *line_->write_error;
    line_->written.append(bytes);
  }
  void drain() override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}

 private:
  std::shared_ptr<Line> line_;
};

struct FakeDevices final : wdx::Devices {
  // Counts itself in and out of `locks_held`, which shows a test whether the session still holds
  // the port lock.
  struct Lock final : Held {
    explicit Lock(int* held) : held(held) { ++*held; }
    ~Lock() override { --*held; }
    int* held;
  };

  json listing = {{"ports", json::array({{{"port_name", kPort}, {"identity", "usb:1-2"}},
                                         {{"port_name", "/dev/cu.bare"}}})}};
  std::optional<common::Error> lock_error;
  std::optional<common::Error> open_error;
  int locks_held = 0;
  std::uint32_t opened_baud = 0;
  std::chrono::milliseconds opened_timeout{0};
  std::shared_ptr<Line> line = std::make_shared<Line>();

  json ports() override { return listing; }
  std::unique_ptr<Held> lock_serial_port(const std::string&) override {
    if (lock_error) throw *lock_error;
    return std::make_unique<Lock>(&locks_held);
  }
  std::unique_ptr<serial::Port> open(const std::string&, std::uint32_t baud,
                                     std::chrono::milliseconds timeout) override {
    // The lock is already held when this throws, so the failed connect has to release it.
    if (open_error) throw *open_error;
    opened_baud = baud;
    opened_timeout = timeout;
    return std::make_unique<FakePort>(line);
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // Moves when a test adds to it, so expiry is tested to the exact second without waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  FakeDevices devices;
  // Declared last so that it is destroyed first: a session still open then counts down
  // `locks_held` in `devices`, and the clock function reads `now` through `this`.
  wdx::Wdx wdx{wdx::Timing{}, [this] { return now; }};

  json call(std::string_view action, json body) { return wdx.dispatch(devices, action, body); }

  // Gives the message and its causes joined with ": ", or a fixed text when the call succeeds, so
  // a missing error shows up as a failed comparison.
  std::string error(std::string_view action, json body) {
    try {
      call(action, std::move(body));
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "(no error)";
  }

  std::string connect(std::string role = "mcu") {
    return call("connect", {{"port", kPort}, {"portIdentity", "usb:1-2"}, {"role", role}})["session"];
  }

  void arrive(const std::string& hex_text) {
    std::lock_guard lock(devices.line->mutex);
    devices.line->incoming.push_back(bytes_of(hex_text));
  }
};

std::vector<std::string> hexes(const json& reply) {
  std::vector<std::string> out;
  for (const auto& frame : reply["frames"]) out.push_back(frame["direction"].get<std::string>() + " " +
                                                          frame["hex"].get<std::string>());
  return out;
}

// The identity has to agree both ways: a listed one may not be left out, and a record without one
// may not be given one.
TEST_F(SessionTest, ConnectChecksRolePortIdentityAndBaudRate) {
  struct Case {
    const char* what;
    json body;
    std::string error;
  } cases[] = {
      {"no port", {{"portIdentity", "usb:1-2"}}, "请选择串口。"},
      {"port not text", {{"port", 3}}, "请选择串口。"},
      {"unlisted port", {{"port", "/dev/cu.other"}}, "串口已断开或设备已变化。"},
      {"other identity", {{"port", kPort}, {"portIdentity", "usb:1-3"}}, "串口已断开或设备已变化。"},
      {"identity missing", {{"port", kPort}}, "串口已断开或设备已变化。"},
      {"identity on a bare record", {{"port", "/dev/cu.bare"}, {"portIdentity", "x"}}, "串口已断开或设备已变化。"},
      {"baud 250000", {{"port", kPort}, {"portIdentity", "usb:1-2"}, {"baudRate", 250000}},
       "波特率不在 WDX v1 列表中。"},
      {"baud 0", {{"port", kPort}, {"portIdentity", "usb:1-2"}, {"baudRate", 0}}, "波特率不在 WDX v1 列表中。"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("connect", c.body), c.error) << c.what;
  EXPECT_EQ(devices.locks_held, 0);

  // A baud rate that is not a non-negative integer counts as not given and becomes 115200: null,
  // text, 9600.0 and -9600 all do. An integer outside the list, such as 0 or 250000 above, is
  // refused instead.
  struct Baud {
    json value;
    std::uint32_t used;
  } bauds[] = {{json(), 115200}, {"9600", 115200}, {9600.0, 115200}, {-9600, 115200}, {2400, 2400}, {921600, 921600}};
  for (const auto& b : bauds) {
    auto id = call("connect", {{"port", "/dev/cu.bare"}, {"baudRate", b.value}})["session"];
    EXPECT_EQ(devices.opened_baud, b.used) << b.value;
    EXPECT_EQ(devices.opened_timeout, 35ms);
    call("close", {{"session", id}});
  }
}

TEST_F(SessionTest, OneSessionAtATimeEvenOnTheSamePort) {
  EXPECT_FALSE(wdx.has_session());
  std::string id = connect();
  EXPECT_TRUE(wdx.has_session());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(error("connect", {{"port", kPort}, {"portIdentity", "usb:1-2"}}), "已有 WDX 串口调试会话。");
  EXPECT_EQ(devices.locks_held, 1);
}

TEST_F(SessionTest, LockAndOpenFailuresLeaveNoSession) {
  devices.lock_error = common::Error("设备正在执行独占操作，请稍后重试。", {"Resource temporarily unavailable"});
  // A lock failure reaches the caller unchanged, while the open failure below is wrapped: the
  // session's own message comes first, then the port's message and cause.
  EXPECT_EQ(error("connect", {{"port", kPort}, {"portIdentity", "usb:1-2"}}),
            "设备正在执行独占操作，请稍后重试。: Resource temporarily unavailable");
  devices.lock_error.reset();
  devices.open_error = common::Error("无法打开串口 /dev/cu.screen", {"Device or resource busy"});
  EXPECT_EQ(error("connect", {{"port", kPort}, {"portIdentity", "usb:1-2"}}),
            "无法打开 WDX 串口 /dev/cu.screen，请检查端口连接及占用状态。: 无法打开串口 /dev/cu.screen: "
            "Device or resource busy");
  EXPECT_EQ(devices.locks_held, 0);  // released when the open failed
  devices.open_error.reset();
  EXPECT_EQ(connect().size(), 32u);
}

// One message answers a request before connect, a wrong, null or missing id and an id already
// closed, so a client can treat them alike and reconnect.
TEST_F(SessionTest, RequestsNeedTheOpenSession) {
  EXPECT_EQ(error("read", {{"session", "x"}}), "WDX 会话已结束，请重新连接。");
  std::string id = connect();
  for (json body : {json{{"session", "0123"}}, json{{"session", nullptr}}, json::object()}) {
    EXPECT_EQ(error("read", body), "WDX 会话已结束，请重新连接。") << body;
  }
  EXPECT_EQ(error("reset", {{"session", id}}), "未知 WDX 串口操作。");
  EXPECT_EQ(call("close", {{"session", id}}), (json{{"closed", true}}));
  EXPECT_EQ(devices.locks_held, 0);
  EXPECT_TRUE(devices.line->closed);
  EXPECT_EQ(error("close", {{"session", id}}), "WDX 会话已结束，请重新连接。");
}

TEST_F(SessionTest, SendAcceptsOneValidFrameInTheRoleDirection) {
  std::string mcu = connect("mcu");
  // Lower-case input is sent as bytes and logged in upper case. The frame reads AA 55, version 01,
  // length 00 01 counting the command 8F, then the CRC bytes FE E4.
  auto reply = call("send", {{"session", mcu}, {"hex", "aa 55 01 00 01 8f fe e4"}});
  EXPECT_EQ(devices.line->written, bytes_of(kHandshake));
  EXPECT_EQ(hexes(reply), std::vector<std::string>{std::string("tx ") + kHandshake});
  EXPECT_EQ(reply["frames"][0], (json{{"sequence", 1}, {"direction", "tx"}, {"version", 1}, {"command", 0x8F},
                                      {"payload", ""}, {"hex", kHandshake}}));
  EXPECT_EQ(error("send", {{"session", mcu}, {"hex", kAck}}), "报文方向与当前联调角色不符。");
  call("close", {{"session", mcu}});

  std::string screen = connect("screen");
  EXPECT_EQ(error("send", {{"session", screen}, {"hex", kHandshake}}), "报文方向与当前联调角色不符。");
  EXPECT_EQ(hexes(call("send", {{"session", screen}, {"hex", kAck}})), std::vector<std::string>{std::string("tx ") + kAck});
  // Besides the acknowledgement 0xF0 the screen role may send 0xA0 and 0xA3; the four commands in
  // the next loop are refused although their frames are well formed.
  for (int command : {0xA0, 0xA3}) {
    auto frame = wdx::protocol::build_frame(static_cast<unsigned char>(command), wdx::Bytes{0});
    EXPECT_NO_THROW(call("send", {{"session", screen}, {"hex", wdx::hex(frame)}}));
  }
  for (int command : {0xA4, 0xF1, 0x87, 0x8E}) {
    auto frame = wdx::protocol::build_frame(static_cast<unsigned char>(command), wdx::Bytes{});
    EXPECT_EQ(error("send", {{"session", screen}, {"hex", wdx::hex(frame)}}), "报文方向与当前联调角色不符。");
  }
}

TEST_F(SessionTest, SendRefusesAnythingButOneValidFrameAndKeepsTheSession) {
  std::string id = connect();
  std::string handshake = kHandshake;
  // The checks go from type to text length, to whole HEX bytes, to the frame itself. The 4,129
  // spaces hold no digit, just like the empty text, yet get the length message, so length is
  // checked before the frame.
  struct Case {
    json hex;
    std::string error;
  } cases[] = {
      {nullptr, "请提供 WDX HEX 报文。"},
      {json::array({0xAA}), "请提供 WDX HEX 报文。"},
      {std::string(4129, ' '), "WDX 报文过长。"},
      {"ABC", "请输入完整 HEX 字节。"},
      {"", "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
      {"AA 55 01 00 01 8F FE E5", "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
      {"AA 55 02 00 01 8F FE E4", "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
      {handshake + " " + handshake, "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
      {handshake + " 00", "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
      {"AA 55 01 00 01 8F FE", "只接受长度、版本和 CRC 正确的单条 WDX v1 帧。"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("send", {{"session", id}, {"hex", c.hex}}), c.error) << c.hex;
  EXPECT_TRUE(devices.line->written.empty());
  EXPECT_EQ(call("read", {{"session", id}})["cursor"], 0);

  // A failed write is not logged and leaves the session open, unlike a failed read, which ends it.
  devices.line->write_error = common::Error("串口已断开。");
  EXPECT_EQ(error("send", {{"session", id}, {"hex", kHandshake}}), "WDX 串口发送失败。: 串口已断开。");
  EXPECT_EQ(call("read", {{"session", id}})["cursor"], 0);  // still open
}

TEST_F(SessionTest, ReadRecordsCompleteFramesAfterTheCursor) {
  std::string id = connect();
  // The two stray bytes yield no frame but are still counted: 2 + 8 here and 7 for the cut frame
  // below give rxBytes 17.
  arrive("00 FF " + std::string(kHandshake));
  arrive("AA 55 01 00 04 F0 00");
  auto first = call("read", {{"session", id}});
  EXPECT_EQ(hexes(first), std::vector<std::string>{std::string("rx ") + kHandshake});
  EXPECT_EQ(first["rxBytes"], 17);
  // Completes the frame held back from the first read: length 00 04 covers the command F0 and the
  // payload 00 80 00. The total becomes 17 + 12 = 29.
  arrive("80 00 52 E4 AA 55 02 00 01 8F FE E4");
  auto second = call("read", {{"session", id}, {"after", first["cursor"]}});
  // A received frame of version 2 is logged with its version, though send refuses one.
  EXPECT_EQ(hexes(second), (std::vector<std::string>{std::string("rx ") + kAck, "rx AA 55 02 00 01 8F FE E4"}));
  EXPECT_EQ(second["frames"][1]["version"], 2);
  EXPECT_EQ(second["frames"][0]["payload"], "00 80 00");
  EXPECT_EQ(second["cursor"], 3);
  EXPECT_EQ(second["rxBytes"], 29);
  EXPECT_EQ(call("read", {{"session", id}, {"after", 3}})["frames"], json::array());
  // Reading removes nothing; "after" that is not a non-negative integer is 0.
  for (json after : {json(), json(-1), json("2"), json(1.5)}) {
    EXPECT_EQ(call("read", {{"session", id}, {"after", after}})["frames"].size(), 3u) << after;
  }
}

TEST_F(SessionTest, TheLogKeepsTheLastHundredFrames) {
  std::string id = connect();
  std::string many;
  // With 101 frames the oldest falls out of the log but the numbering goes on: the cursor is 101
  // and the frames kept are 2 to 101.
  for (int i = 0; i < 101; ++i) many += bytes_of(kReady);
  devices.line->incoming.push_back(many);
  auto reply = call("read", {{"session", id}});
  EXPECT_EQ(reply["cursor"], 101);
  ASSERT_EQ(reply["frames"].size(), 100u);
  EXPECT_EQ(reply["frames"][0]["sequence"], 2);
  EXPECT_EQ(reply["frames"][99]["sequence"], 101);
}

TEST_F(SessionTest, OneDrainReadsAtMostEightChunks) {
  std::string id = connect();
  {
    std::lock_guard lock(devices.line->mutex);
    // Zero bytes hold no frame start, so this measures the drain limit alone: the first request
    // takes 8 of the 10 elements and the second the other 2. The limit keeps a steady stream from
    // holding up one request.
    devices.line->incoming.assign(10, std::string(1024, '\0'));
  }
  EXPECT_EQ(call("read", {{"session", id}})["rxBytes"], 8 * 1024);
  EXPECT_EQ(call("read", {{"session", id}})["rxBytes"], 10 * 1024);
}

TEST_F(SessionTest, ADrainFailureEndsTheSession) {
  std::string id = connect();
  devices.line->read_error = common::Error("串口已断开。");
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 串口读取失败。: 串口已断开。");
  EXPECT_EQ(devices.locks_held, 0);
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 会话已结束，请重新连接。");
  // The same after a send whose frame went out.
  devices.line->read_error.reset();
  id = connect();
  devices.line->read_error = common::Error("串口已断开。");
  EXPECT_EQ(error("send", {{"session", id}, {"hex", kHandshake}}), "WDX 串口读取失败。: 串口已断开。");
  EXPECT_EQ(devices.locks_held, 0);
}

TEST_F(SessionTest, ExpiresFifteenSecondsAfterTheLastRequest) {
  std::string id = connect();
  // Twice 14 seconds is past the limit counted from connect, so the session survives because the
  // requests renew it.
  now += 14s;
  EXPECT_NO_THROW(call("read", {{"session", id}}));  // renews
  now += 14s;
  EXPECT_EQ(error("nothing", {{"session", id}}), "未知 WDX 串口操作。");  // renews too
  // Exactly 15 seconds is already too late.
  now += 15s;
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 会话已结束，请重新连接。");
  EXPECT_EQ(devices.locks_held, 0);

  connect();
  now += 15s;
  // Asking is enough to close an expired session and free its lock; no request or tick is needed.
  EXPECT_FALSE(wdx.has_session());
  EXPECT_EQ(devices.locks_held, 0);

  id = connect();
  now += 15s;
  EXPECT_EQ(connect().size(), 32u);  // the old one was closed first
  EXPECT_EQ(devices.locks_held, 1);
}

TEST_F(SessionTest, TickDrainsBetweenRequestsAndEndsExpiredSessions) {
  wdx.tick();  // nothing open
  std::string id = connect();
  arrive(kReady);
  wdx.tick();
  EXPECT_TRUE(devices.line->incoming.empty());
  EXPECT_EQ(hexes(call("read", {{"session", id}})), std::vector<std::string>{std::string("rx ") + kReady});

  now += 15s;
  wdx.tick();
  EXPECT_EQ(devices.locks_held, 0);
  EXPECT_TRUE(devices.line->closed);

  id = connect();
  devices.line->read_error = common::Error("串口已断开。");
  // A read failure inside a tick is not thrown to the ticker. It closes the session, and the next
  // request gets the general message without the cause.
  wdx.tick();
  EXPECT_EQ(devices.locks_held, 0);
  EXPECT_EQ(error("read", {{"session", id}}), "WDX 会话已结束，请重新连接。");
}

TEST_F(SessionTest, TickNeverWaitsForARequest) {
  std::string id = connect();
  devices.line->block = true;
  auto request = std::async(std::launch::async, [&] { return call("read", {{"session", id}}); });
  {
    std::unique_lock lock(devices.line->mutex);
    // Without this wait the tick could get the session first and block in the read itself, with
    // nobody left to release it.
    devices.line->changed.wait(lock, [&] { return devices.line->blocked; });
  }
  wdx.tick();  // returns while the request holds the session
  {
    std::lock_guard lock(devices.line->mutex);
    // Clearing `block` lets later reads of the same drain pass; `release` frees the one already
    // waiting.
    devices.line->block = false;
    devices.line->release = true;
  }
  devices.line->changed.notify_all();
  EXPECT_EQ(request.get()["cursor"], 0);
}

TEST(BaudRates, TheWdxList) {
  for (std::uint64_t rate : {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}) {
    EXPECT_TRUE(wdx::is_wdx_baud_rate(rate)) << rate;
  }
  // 250000 lies between the listed 230400 and 460800, so being within the range is not enough.
  for (std::uint64_t rate : {0, 1200, 250000, 1000000, 6000000}) EXPECT_FALSE(wdx::is_wdx_baud_rate(rate)) << rate;
}

}  // namespace
