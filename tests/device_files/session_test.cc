// Sessions against the in-memory twin: the handshake, one exchange with its
// retries and time-outs, the statistics, and the small operations. The
// fake clock makes every time-out instant.
#include <gtest/gtest.h>

#include "device_files/device_files.h"
#include "helpers.h"
#include "twin.h"

namespace {

using namespace std::chrono_literals;
using device_files::DeviceFiles;
using device_files_test::error_of;
using twin::FakeClock;
using twin::le;
using twin::MemoryDevice;
using twin::Request;
using twin::Rig;
using twin::TwinPort;

// Connects over a twin whose device is `device` (any callable).
struct Connection {
  // Declared before `session`, so it is destroyed after it: the port that the session owns keeps a
  // reference to this clock.
  FakeClock clock;
  TwinPort* port = nullptr;
  std::string error;
  std::optional<DeviceFiles> session;

  // A refused connect() does not fail the test here. The exception's joined text lands in `error`
  // for the caller to compare, and `session` stays empty.
  Connection(twin::Device device, const std::string& credential = twin::kCredential) {
    auto owned = std::make_unique<TwinPort>(clock, std::move(device));
    // The raw pointer has to be taken before the move hands ownership of the port to connect().
    port = owned.get();
    try {
      session.emplace(DeviceFiles::connect(std::move(owned), credential, clock));
    } catch (const common::Error& e) {
      port = nullptr;  // gone with the failed session
      error = e.joined();
    }
  }
};

TEST(Connect, HandshakeAuthenticationAndProbeInOrder) {
  MemoryDevice device;
  // Below the 476 that the hello asks for, so the 300 checked further down can come from nowhere
  // but the device's reply.
  device.chunk = 300;
  FakeClock clock;
  std::vector<Request> seen;
  std::vector<std::string> lines;
  // The recorder sits between port and device and notes each request before MemoryDevice answers
  // it, so the handshake is checked as it was sent.
  auto port = std::make_unique<TwinPort>(clock, [&](TwinPort& p, const Request& r) {
    seen.push_back(r);
    device(p, r);
  });
  TwinPort* raw = port.get();
  auto session = DeviceFiles::connect(std::move(port), twin::kCredential, clock);
  lines = raw->lines;

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].command, device_files::kHello);
  // Four bytes of nonce, then the wanted chunk size as two bytes, low byte first: 476 is 0x01DC,
  // sent as DC 01.
  ASSERT_EQ(seen[0].payload.size(), 6u);
  EXPECT_EQ(seen[0].payload.substr(4), le(476, 2));
  EXPECT_EQ(seen[1].command, device_files::kAuthenticate);
  // 0x40 is 64, the number of hex digits in an HMAC-SHA-256. The key is the credential's text
  // itself, the message the four nonce bytes of the hello.
  EXPECT_EQ(seen[1].payload, "\x40" + twin::hmac_hex(twin::kCredential, seen[0].payload.substr(0, 4)));
  EXPECT_EQ(seen[2].command, device_files::kText);
  EXPECT_EQ(seen[2].payload, "studio-storage-v1");
  // Consecutive sequence numbers from a random start.
  EXPECT_EQ(static_cast<std::uint16_t>(seen[1].sequence - seen[0].sequence), 1);
  // The cast matters at the wrap: 0 - 65535 is computed as the int -65535, and cutting it to 16
  // bits gives 1 again.
  EXPECT_EQ(static_cast<std::uint16_t>(seen[2].sequence - seen[1].sequence), 1);
  EXPECT_EQ(session.chunk_size(), 300u);
  EXPECT_EQ(lines, std::vector<std::string>{"RTS-"});
  // None of the three requests was a write, so there is nothing to summarise.
  EXPECT_EQ(session.timing_summary(), "");
}

// The cases follow the order of the handshake, and each one breaks a single step while leaving the
// others intact. A good hello reply has eight bytes: the nonce, two bytes of chunk size, then 01
// 01. Replies holding a zero byte are built with an explicit length, because a plain literal would
// end at the zero.
TEST(Connect, RefusesEveryFlawedHandshake) {
  // The silent case expects this text, then ": " and the time-out message, because Connection
  // stores the error's joined form.
  const std::string handshake = "设备未响应文件传输握手，请确认固件和项目已启动 kradb 文件服务。";
  struct Case {
    const char* what;
    // Answers the hello (nonce given) with this payload; nullopt: silence.
    std::function<std::optional<std::string>(const std::string& nonce)> hello;
    std::string credential;
    std::string authentication;  // payload of the authentication reply
    // Sent in reply to whatever is neither hello nor authentication, which in a handshake is the
    // text probe.
    std::string probe;
    std::string expected;
    // Separates refusals made on the hello reply or the credential's length, where no HMAC may
    // leave the host, from those that need the device's later answers.
    bool authentication_sent;
  } cases[] = {
      {"silent device", [](auto&) { return std::nullopt; }, twin::kCredential, "\x01", "studio-storage-v1",
       handshake + ": 设备文件操作 0 应答超时。", false},
      {"hello reply of 6 bytes", [](auto& n) { return n + le(476, 2); }, twin::kCredential, "\x01",
       "studio-storage-v1", "设备文件传输握手无效。", false},
      {"nonce not echoed", [](auto&) { return std::string("abcd") + le(476, 2) + "\x01\x01"; }, twin::kCredential,
       "\x01", "studio-storage-v1", "设备文件传输握手无效。", false},
      {"protocol version 2", [](auto& n) { return n + le(476, 2) + "\x02\x01"; }, twin::kCredential, "\x01",
       "studio-storage-v1", "设备文件传输握手无效。", false},
      {"no flags byte", [](auto& n) { return n + le(476, 2) + "\x01"; }, twin::kCredential, "\x01",
       "studio-storage-v1", "设备文件服务未启用鉴权。", false},
      {"authentication not required", [](auto& n) { return n + le(476, 2) + std::string("\x01\x00", 2); },
       twin::kCredential, "\x01", "studio-storage-v1", "设备文件服务未启用鉴权。", false},
      {"credential of 65 bytes", [](auto& n) { return n + le(476, 2) + "\x01\x01"; }, twin::kCredential + "0", "\x01",
       "studio-storage-v1", "设备传输凭据长度无效。", false},
      {"authentication refused", [](auto& n) { return n + le(476, 2) + "\x01\x01"; }, twin::kCredential,
       std::string(1, '\0'), "studio-storage-v1", "设备文件服务鉴权失败。", true},
      {"authentication reply empty", [](auto& n) { return n + le(476, 2) + "\x01\x01"; }, twin::kCredential, "",
       "studio-storage-v1", "设备文件服务鉴权失败。", true},
      {"chunk size 0", [](auto& n) { return n + le(0, 2) + "\x01\x01"; }, twin::kCredential, "\x01",
       "studio-storage-v1", "设备返回的文件分片长度无效。", true},
      {"probe answered otherwise", [](auto& n) { return n + le(476, 2) + "\x01\x01"; }, twin::kCredential, "\x01",
       "studio-storage-v2", "设备未启动 Studio 项目资源传输服务。", true},
  };
  for (const auto& c : cases) {
    bool authentication_sent = false;
    Connection connection([&](TwinPort& port, const Request& r) {
      if (r.command == device_files::kHello) {
        // The first four bytes of the hello are the nonce, the rest is the chunk size. With
        // nullopt nothing is queued and the session runs into its time-out.
        if (auto payload = c.hello(r.payload.substr(0, 4))) port.reply(r, *payload);
      } else if (r.command == device_files::kAuthenticate) {
        authentication_sent = true;
        port.reply(r, c.authentication);
      } else {
        port.reply(r, c.probe);
      }
    }, c.credential);
    EXPECT_EQ(connection.error, c.expected) << c.what;
    EXPECT_EQ(authentication_sent, c.authentication_sent) << c.what;
  }
}

// A device may offer more than the host asked for; 4000 must come down to 476, while the 300 of
// the first test is taken as it is.
TEST(Connect, ChunkSizeIsCappedAt476) {
  MemoryDevice device;
  device.chunk = 4000;
  Rig rig(device);
  EXPECT_EQ(rig->chunk_size(), 476u);
}

TEST(Exchange, SkipsForeignStaleAndCorruptFramesUntilTheMatchingReply) {
  MemoryDevice device;
  Rig rig(device);
  rig.port->requests.clear();
  // Set after the Rig has connected, so the handshake ran against the ordinary device. The Rig
  // refers to `device` rather than copying it, which is why the change takes effect.
  device.intercept = [](TwinPort& port, const Request& r) {
    if (r.command != device_files::kStat) return false;
    // The stray 0xA5 pairs with the opening delimiter of the next frame. A receiver that dropped
    // both would take each later closing delimiter together with the following opening one, see
    // only empty frames, and miss the good reply at the end.
    port.deliver("I/user.main log line \xA5 with a delimiter\r\n");
    // Command and check sum are right here, so the sequence number alone tells this frame from the
    // real reply. In the next one it is the command alone.
    port.deliver(reference::wire(r.command, 0, static_cast<std::uint16_t>(r.sequence - 1), "stale"));
    port.deliver(reference::wire(device_files::kOpen, 0, r.sequence, "other command"));
    std::string corrupt = reference::body(r.command, 0, r.sequence, "corrupt");
    // Flips bits in the CRC's high byte before escaping, so the framing stays intact whatever the
    // byte becomes and the check sum is the one thing wrong.
    corrupt.back() ^= 0x55;
    port.deliver(reference::escape(corrupt));
    // The real reply, split over several reads.
    const std::string good = reference::wire(r.command, 0, r.sequence, "\x01");
    // The clock stands still during this loop, so the pieces all fall due 1 ms from now. They
    // still arrive one byte per read, because TwinPort::read() does not join queue entries.
    for (char c : good) port.deliver(std::string(1, c), 1ms);
    return true;
  };
  EXPECT_EQ(rig->request_with_timeout(device_files::kStat, "/sd/a", 2s), "\x01");
  EXPECT_EQ(rig.port->requests.size(), 1u);  // no retry was needed
}

// The error code is the payload's first byte taken as unsigned, so 0xFF reads as 255 and not -1. A
// failure without a payload is reported as 255 too.
TEST(Exchange, DeviceFailureEndsAtOnceWithItsCode) {
  struct Case {
    std::string payload;
    std::string expected;
  } cases[] = {
      {"\x07", "设备文件操作 10 失败（错误码 7）。"},
      {"", "设备文件操作 10 失败（错误码 255）。"},
      {"\xFF\x01", "设备文件操作 10 失败（错误码 255）。"},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      // The non-zero status makes this a failure reply; the payload then carries the code.
      port.reply(r, c.payload, 0x01);
      return true;
    };
    EXPECT_EQ(error_of([&] { rig->request_with_timeout(device_files::kStat, "/sd/a", 2s); }), c.expected);
    // A failure is an answer, so it must not be retried the way silence is.
    EXPECT_EQ(rig.port->requests.size(), 1u);
  }
}

TEST(Exchange, SilenceMeansThreeAttemptsOfTheLimitEach) {
  MemoryDevice device;
  Rig rig(device);
  // Returning true without replying claims the request and leaves the host with silence.
  device.intercept = [](TwinPort&, const Request&) { return true; };
  // Taken after the handshake, whose own time must not count.
  const auto start = rig.clock.now();
  EXPECT_EQ(error_of([&] { rig->request_with_timeout(device_files::kClose, "\x01", 2s); }),
            "设备文件操作 2 应答超时。");
  ASSERT_EQ(rig.port->requests.size(), 3u);
  // The same bytes every time: one sequence number for all attempts.
  EXPECT_EQ(rig.port->requests[0].sequence, rig.port->requests[2].sequence);
  // Three attempts of 2 s give 6 s. The upper bound adds one read time-out per attempt, since an
  // idle read moves the clock by a whole time-out and can carry an attempt past its limit.
  const auto waited = rig.clock.now() - start;
  EXPECT_GE(waited, 6s);
  EXPECT_LT(waited, 6s + 3 * device_files::kReadTimeout + 1ms);
  // Only writes are counted.
  EXPECT_EQ(rig->statistics().retransmissions, 0u);
  EXPECT_EQ(rig->statistics().wait_time, device_files::Clock::duration::zero());
}

// The first write is swallowed and the second answered after 30 ms, so the wait covers one full 2
// s limit plus the delay.
TEST(Exchange, WriteRetransmittedAfterADroppedReplyIsCountedWithItsWait) {
  MemoryDevice device;
  Rig rig(device);
  int writes = 0;
  device.intercept = [&](TwinPort& port, const Request& r) {
    if (r.command != device_files::kWrite) return false;
    if (++writes == 1) return true;  // the first reply is lost
    // The reply to a write echoes the first five payload bytes, the handle and the offset.
    port.reply(r, r.payload.substr(0, 5), 0, 30ms);
    return true;
  };
  // One byte of handle, four bytes of offset 0, then the data. The explicit length keeps the zero
  // bytes in the string.
  const std::string payload = std::string("\x01\x00\x00\x00\x00", 5) + "data";
  EXPECT_EQ(rig->request_with_timeout(device_files::kWrite, payload, 2s), payload.substr(0, 5));
  const auto& stats = rig->statistics();
  EXPECT_EQ(stats.retransmissions, 1u);
  // The frame went out twice but counts once, and `bytes` covers the four of "data" without the
  // five-byte prefix.
  EXPECT_EQ(stats.frames, 1u);
  EXPECT_EQ(stats.bytes, 4u);
  EXPECT_GE(stats.wait_time, 2s + 29ms);  // the reply clock starts with the last slice, before its pause
  EXPECT_LT(stats.wait_time, 2s + 30ms + device_files::kReadTimeout + 1ms);
  EXPECT_EQ(rig->timing_summary(),
            "资源写入诊断：4 字节，1 帧，重传 1 次。写串口 0.00s，等待发送完成 0.00s，发送间隔 0.00s，等待设备确认 "
            "2.03s。");
}

TEST(Exchange, SendsThirtyTwoByteSlicesEachDrainedAndPaused) {
  MemoryDevice device;
  Rig rig(device);
  // The Rig clears the request list but not these counters, which still hold the handshake's
  // slices, drains and pauses.
  rig.port->slices.clear();
  rig.port->drains = 0;
  rig.clock.spun = {};
  const std::string payload = std::string("\x01\x00\x00\x00\x00", 5) + std::string(465, 'x');
  rig->request_with_timeout(device_files::kWrite, payload, 2s);
  // 29 + 470 + 2 bytes of frame plus two delimiters: 503 bytes (a few
  // more when the random sequence number or the CRC needs escaping).
  const std::size_t wire = rig.port->requests.back().wire_bytes;
  ASSERT_GE(wire, 503u);
  // At most four more bytes: two of the sequence number and two of the CRC can each need an
  // escape, and each escape adds one.
  ASSERT_LE(wire, 507u);
  ASSERT_EQ(rig.port->slices.size(), 16u);
  for (std::size_t i = 0; i + 1 < rig.port->slices.size(); ++i) EXPECT_EQ(rig.port->slices[i], 32u);
  // 503 bytes are 15 slices of 32, or 480, and a last one of 23; at 507 it is 27. The slice count
  // is 16 either way.
  EXPECT_EQ(rig.port->slices.back(), wire - 15 * 32);
  EXPECT_EQ(rig.port->drains, 16);
  // Sixteen pauses and not fifteen: the last slice is followed by one as well.
  EXPECT_EQ(rig.clock.spun, 16 * device_files::kSliceGap);
  EXPECT_EQ(rig->statistics().gap_time, 16 * device_files::kSliceGap);
}

// All trailing slashes go, not just one, so "/little_flash//" loses two and "/" becomes the empty
// string. The result is a set, so the device's order is lost.
TEST(Mounts, ParsesEntriesAndStripsTrailingSlashes) {
  MemoryDevice device;
  device.mount_paths = {"/sd/", "/", "/little_flash//", "/data"};
  Rig rig(device);
  EXPECT_EQ(rig->mounts(false), (std::set<std::string>{"/sd", "", "/little_flash", "/data"}));
}

TEST(Mounts, RefusesBrokenLists) {
  // One entry is a length byte and the path, then a length byte and the type. In a reply, a
  // two-byte total of all entries goes in front.
  auto entry = [](const std::string& path, const std::string& type) {
    return le(path.size(), 1) + path + le(type.size(), 1) + type;
  };
  // Nine bytes: 1 + 4 for the path and 1 + 3 for the type. The second case announces ten and so
  // must be refused as incomplete.
  const std::string one = entry("/sd/", "fat");
  struct Case {
    const char* what;
    // Literals are split where a hex escape meets a letter that is a hex digit: "\x03f" would be
    // read as one escape, not as a length byte and an "f".
    std::string reply;
    std::string expected;
  } cases[] = {
      {"one byte", "\x01", "挂载列表无效。"},
      {"shorter than its length", le(one.size() + 1, 2) + one, "挂载列表不完整。"},
      {"path longer than the rest", le(3, 2) + "\x05/sd", "挂载路径不完整。"},
      {"no type length", le(4, 2) + "\x03/sd", "挂载类型不完整。"},
      {"type cut short", le(6, 2) + "\x03/sd\x03" + "f", "挂载类型不完整。"},
      {"path not UTF-8", le(6, 2) + "\x03/\xFF\xFE\x01x", "挂载路径不是有效的 UTF-8 文本。"},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      if (r.command != device_files::kListMounts) return false;
      port.reply(r, c.reply);
      return true;
    };
    EXPECT_EQ(error_of([&] { rig->mounts(false); }), c.expected) << c.what;
  }
  // Bytes after the announced entries are ignored.
  MemoryDevice device;
  Rig rig(device);
  device.intercept = [&](TwinPort& port, const Request& r) {
    if (r.command != device_files::kListMounts) return false;
    // Announces nine bytes and sends eight more behind them, which must not be parsed as another
    // entry.
    port.reply(r, le(one.size(), 2) + one + "trailing");
    return true;
  };
  EXPECT_EQ(rig->mounts(false), std::set<std::string>{"/sd"});
}

TEST(Mounts, FlashRootIsAskedOnlyWhenWantedAndRemembered) {
  MemoryDevice device;
  device.flash_root = true;
  Rig rig(device);
  // Counts text requests. The handshake's probe is one too, but the Rig cleared the list after
  // connecting, so the count starts at 0.
  auto asked = [&] {
    int n = 0;
    for (const auto& r : rig.port->requests) n += r.command == device_files::kText;
    return n;
  };
  EXPECT_EQ(rig->mounts(false), std::set<std::string>{"/sd"});
  EXPECT_EQ(asked(), 0);
  // The mount list itself still holds just "/sd/"; "/little_flash" is added because the device
  // answers the flash root question.
  EXPECT_EQ(rig->mounts(true), (std::set<std::string>{"/sd", "/little_flash"}));
  EXPECT_EQ(asked(), 1);
  EXPECT_TRUE(rig->flash_root());
  EXPECT_EQ(rig->mounts(true), (std::set<std::string>{"/sd", "/little_flash"}));
  // Once the answer is yes it stays: even a call that does not ask for the flash root includes it,
  // and the count of questions remains 1.
  EXPECT_EQ(rig->mounts(false), (std::set<std::string>{"/sd", "/little_flash"}));
  EXPECT_EQ(asked(), 1);
}

// Covers a refusal by the device and a successful reply with the wrong text. "studio_asset" is one
// letter short of the expected answer, so a prefix must not be enough.
TEST(Mounts, FlashRootQueryFailingIsNoError) {
  for (bool fail : {true, false}) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      if (r.command != device_files::kText) return false;
      if (fail) port.reply(r, "\x16", 1);
      if (!fail) port.reply(r, "studio_asset");
      return true;
    };
    EXPECT_EQ(rig->mounts(true), std::set<std::string>{"/sd"});
    EXPECT_FALSE(rig->flash_root());
  }
}

TEST(UnmountedTargets, NamesVolumesMissingFromTheMountList) {
  MemoryDevice device;
  device.mount_paths = {"/sd/"};
  Rig rig(device);
  // The volume is the part before the first slash. "loose" has none and is not reported, while
  // "nand/e" is, although its content is empty.
  const device_files::Files files = {
      {"sd/a.png", "x"}, {"little_flash/b.png", "y"}, {"little_flash/c/d.png", "z"}, {"loose", "w"}, {"nand/e", ""}};
  EXPECT_EQ(rig->unmounted_targets(files), (std::set<std::string>{"little_flash", "nand"}));
  device.flash_root = true;
  // A second session, which meets the device with the flag already set. The mount list is
  // unchanged, so "little_flash" leaves the result through the flash root alone.
  Rig flash_rig(device);
  EXPECT_EQ(flash_rig->unmounted_targets(files), std::set<std::string>{"nand"});
}

// The reply is exactly two 8-byte numbers, total and used, and the remaining space is their
// difference: 1000 - 400 = 600. A used value of 1001 must be refused, as the unsigned subtraction
// would wrap to a huge number. A total of 0 is refused as well, but a full volume is not.
TEST(Space, UsedAndRemainingOrAClearError) {
  struct Case {
    std::string reply;
    std::optional<device_files::Space> expected;
  } cases[] = {
      {le(1000, 8) + le(400, 8), device_files::Space{400, 600}},
      {le(1000, 8) + le(1000, 8), device_files::Space{1000, 0}},
      {le(0, 8) + le(0, 8), std::nullopt},
      {le(1000, 8) + le(1001, 8), std::nullopt},
      {le(1000, 8) + le(400, 8) + "x", std::nullopt},
      {le(1000, 8), std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryDevice device;
    Rig rig(device);
    std::string asked;
    device.intercept = [&](TwinPort& port, const Request& r) {
      asked = r.payload;
      port.reply(r, c.reply);
      return true;
    };
    if (c.expected) {
      auto space = rig->space("/sd");
      EXPECT_EQ(space.used, c.expected->used);
      EXPECT_EQ(space.remaining, c.expected->remaining);
    } else {
      EXPECT_EQ(error_of([&] { rig->space("/sd"); }), "设备返回的容量信息无效。");
    }
    // The length of 9 is needed because of the zero byte between the two words: 5 + 1 + 3.
    EXPECT_EQ(asked, std::string("space\0/sd", 9));
  }
}

TEST(Restart, NeedsTheDevicesConfirmation) {
  // Both answers arrive with a success status, so the text decides: "ok" is not a confirmation.
  for (std::string answer : {"rebooting", "ok"}) {
    MemoryDevice device;
    Rig rig(device);
    device.intercept = [&](TwinPort& port, const Request& r) {
      EXPECT_EQ(r.payload, "studio-storage-reboot");
      port.reply(r, answer);
      return true;
    };
    if (answer == "rebooting") {
      EXPECT_NO_THROW(rig->restart());
    } else {
      EXPECT_EQ(error_of([&] { rig->restart(); }), "设备未确认重启请求。");
    }
  }
}

}  // namespace
