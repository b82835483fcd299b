// The frame codec: golden vectors, agreement with the plain reference
// implementation, and a decoder fed hostile streams.
#include "device_files/frame.h"

#include <gtest/gtest.h>

#include "common/random.h"
#include "device_files/device_files.h"
#include "reference.h"

namespace {

using device_files::Decoder;

// Takes ints so that values above 0x7F can be written as plain hex; braces would refuse to narrow
// them to char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The count constructor keeps NUL bytes, where a "\0" literal taken as a C string would end at the
// first one.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

std::string hex_of(std::string_view data) { return common::hex(data); }

// Feeds the whole stream at once, then drains the decoder until it has no complete body left. An
// unfinished frame at the end simply does not appear in the result, and bodies come out unescaped
// but not yet checked by parse().
std::vector<std::string> decode_all(std::string_view stream) {
  Decoder decoder;
  decoder.feed(stream);
  std::vector<std::string> out;
  while (auto body = decoder.next()) out.push_back(*body);
  return out;
}

// 0xBB3D is the published check value of CRC-16/ARC for these nine digits. The reference is held
// to it too, because later tests use it as the yardstick.
TEST(Crc16, IsArc) {
  EXPECT_EQ(device_files::crc16("123456789"), 0xBB3D);
  EXPECT_EQ(device_files::crc16(""), 0);
  EXPECT_EQ(reference::crc16("123456789"), 0xBB3D);
}

// On the wire, multi-byte fields go low byte first. The length counts kind, command, status,
// sequence and payload before escaping: 5 with no payload, 0x0B with six bytes, and 7 for A5 A6
// although these take four bytes on the wire.
TEST(Frame, GoldenVectors) {
  struct Case {
    const char* what;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"list mounts, sequence 1", device_files::frame(12, 1, ""),
       bytes({0xA5}) + zeros(12) + bytes({5, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0x0C, 0, 1, 0, 0x1C, 0x45, 0xA5})},
      {"hello with nonce 01020304 and 476", device_files::frame(0, 1, bytes({1, 2, 3, 4, 0xDC, 0x01})),
       bytes({0xA5}) + zeros(12) +
           bytes({0x0B, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 2, 3, 4, 0xDC, 0x01, 0x63, 0x14, 0xA5})},
      {"text with A5 A6 in the payload", device_files::frame(64, 2, bytes({0xA5, 0xA6})),
       bytes({0xA5}) + zeros(12) +
           bytes({7, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0x40, 0, 2, 0, 0xA6, 1, 0xA6, 2, 0x45, 0xE9, 0xA5})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(c.wire), hex_of(c.expected)) << c.what;
  // 31 body bytes plus the two delimiters; nothing in this frame needs escaping.
  EXPECT_EQ(device_files::frame(12, 1, "").size(), 33u);
}

TEST(Frame, EscapesACrcByteEqualToTheDelimiter) {
  // Sequence 417 gives CRC 0x85A5: its low byte goes out as A6 01.
  const std::string wire = device_files::frame(12, 417, "");
  const std::string body = reference::body(12, 0, 417, "");
  // Confirms the premise first: unless the CRC's low byte is A5, the test would not reach the
  // escape at all.
  EXPECT_EQ(reference::get(body, body.size() - 2, 2), 0x85A5u);
  // A6 01 is the escaped low byte, 85 the high byte and A5 the closing delimiter.
  EXPECT_EQ(hex_of(wire.substr(wire.size() - 4)), "a60185a5");
  const auto bodies = decode_all(wire);
  ASSERT_EQ(bodies.size(), 1u);
  auto frame = device_files::parse(bodies[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence, 417);
}

TEST(Frame, AuthenticationPayloadGoldenVector) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The expected literal is split after \x40 because a hex escape would otherwise swallow the
  // digits that follow it.
  EXPECT_EQ(device_files::authentication_payload(key, bytes({1, 2, 3, 4})),
            "\x40"
            "1dfe66f73f3031a5dbee5b91e878130f554bf28d8c1c4684c289b66b14f17aa0");
}

TEST(Frame, AgreesWithTheReferenceAndRoundTrips) {
  // Random payloads rich in the two special bytes, every command number
  // and sequence numbers whose own bytes need escaping.
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 in round 0 up to 599 in round 257.
    auto noise = common::random_bytes(static_cast<std::size_t>(round * 7 % 600));
    std::string payload(noise.begin(), noise.end());
    // Every third byte becomes special, alternating by index: A6 at 0, A5 at 3, A6 at 6.
    for (std::size_t i = 0; i < payload.size(); i += 3) payload[i] = (i % 2) ? '\xA5' : '\xA6';
    const auto command = static_cast<std::uint8_t>(round % 256);
    const auto status = static_cast<std::uint8_t>(round % 3);
    // Odd rounds use a sequence whose two bytes both need escaping. Even rounds wrap at 16 bits:
    // round 198 gives 65538, sent as 2.
    const auto sequence = static_cast<std::uint16_t>(round % 2 ? 0xA5A6 : round * 331);
    const std::string wire = device_files::frame(command, status, sequence, payload);
    // Comparing with the reference catches a mistake that encoder and decoder share, which a round
    // trip alone would let through.
    ASSERT_EQ(wire, reference::wire(command, status, sequence, payload)) << round;
    const auto bodies = decode_all(wire);
    ASSERT_EQ(bodies.size(), 1u);
    auto frame = device_files::parse(bodies[0]);
    ASSERT_TRUE(frame) << round;
    EXPECT_EQ(frame->command, command);
    EXPECT_EQ(frame->status, status);
    EXPECT_EQ(frame->sequence, sequence);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST(Frame, ParseRefusesEveryDamagedField) {
  const std::string good = reference::body(3, 0, 9, "\x01\x00\x00\x00\x00payload");
  // The undamaged body must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(device_files::parse(good));
  // Each case damages a fresh copy of the unescaped body. The offsets are those of the wire layout
  // without its opening delimiter: length at 12, magic at 16, kind at 24, CRC in the last two
  // bytes.
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"30 bytes", good.substr(0, 30)},
      {"truncated by one", good.substr(0, good.size() - 1)},
      {"magic not 20", std::string(good).replace(16, 1, "\x15")},
      {"kind not 1", std::string(good).replace(24, 1, "\x02")},
      {"length field one too large", std::string(good).replace(12, 1, std::string(1, good[12] + 1))},
      {"length field one too small", std::string(good).replace(12, 1, std::string(1, good[12] - 1))},
      {"payload byte flipped", std::string(good).replace(30, 1, "X")},
      {"CRC low byte flipped", std::string(good).replace(good.size() - 2, 1, std::string(1, good[good.size() - 2] ^ 1))},
      {"CRC high byte flipped", std::string(good).replace(good.size() - 1, 1, std::string(1, good.back() ^ 0x80))},
  };
  for (const auto& c : cases) EXPECT_FALSE(device_files::parse(c.body)) << c.what;
  // The shortest frame, an empty payload, is fine.
  EXPECT_TRUE(device_files::parse(reference::body(12, 1, 1, "")));
}

// A delimiter both closes one frame and opens the next, so log text between two frames comes out
// as a body of its own; rejecting it is left to parse(). A bad escape discards its whole frame,
// yet the delimiter after it still opens the next one.
TEST(Decoder, HostileStreams) {
  const std::string a = reference::body(10, 0, 5, "\x01");
  const std::string b = reference::body(64, 0, 6, "text \xA5\xA6 end");
  // escape() adds both delimiters, which is why the cases drop the first byte of a frame to share
  // one.
  const std::string wa = reference::escape(a);
  const std::string wb = reference::escape(b);
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> expected;
  } cases[] = {
      {"two frames back to back", wa + wb, {a, b}},
      {"shared delimiter between frames", wa + wb.substr(1), {a, b}},
      {"log text before, between and after", "I/boot ok\n" + wa + "W/log text\n" + wb + "tail", {a, "W/log text\n", b}},
      {"empty frames", "\xA5\xA5\xA5" + wa, {a}},
      {"escape at the end of a frame", std::string("\xA5junk\xA6\xA5") + wa.substr(1), {a}},
      {"escape of an unknown byte", std::string("\xA5junk\xA6\x03more\xA5") + wa.substr(1), {a}},
      {"frame never closed", wa + wb.substr(0, wb.size() - 1), {a}},
      {"bytes before any delimiter", "\x01\x02\xA6\x01" + wa, {a}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.stream), c.expected) << c.what;
}

TEST(Decoder, AbandonsOversizeFramesAndResumesAtTheNextDelimiter) {
  const std::string a = reference::body(10, 0, 5, "\x01");
  // 33,000 escaped bytes are still one frame; one more abandons it.
  const std::string fits = "\xA5" + std::string(device_files::kMaxEscapedFrameBytes, 'x') + "\xA5";
  // The decoder only delimits, so a run of x counts as a body though it is no valid frame.
  EXPECT_EQ(decode_all(fits).size(), 1u);
  const std::string oversize = "\xA5" + std::string(device_files::kMaxEscapedFrameBytes + 1, 'x');
  // The frame's would-be end delimiter opens a new frame, the reply's own
  // first delimiter closes that empty one: the reply still gets through.
  EXPECT_EQ(decode_all(oversize + "\xA5" + reference::escape(a)), std::vector<std::string>{a});
  // Escaped bytes count with their escaped size.
  std::string escaped_heavy = "\xA5";
  // One pair more than half the limit exceeds it in escaped bytes, while the decoded size would
  // still fit.
  for (std::size_t i = 0; i < device_files::kMaxEscapedFrameBytes / 2 + 1; ++i) escaped_heavy += "\xA6\x01";
  EXPECT_EQ(decode_all(escaped_heavy + "\xA5").size(), 0u);
}

// A step of 1 parts every A6 from the byte after it, so a pending escape must survive between
// feeds. The same frame is sent twice and expected twice: the decoder does not drop repeats.
TEST(Decoder, FramesSplitAcrossFeedsOfAnySize) {
  const std::string a = reference::body(3, 0, 0xA5A5, std::string(300, '\xA5'));
  const std::string stream = "noise" + reference::escape(a) + reference::escape(a);
  for (std::size_t step : {1u, 2u, 3u, 31u, 500u}) {
    Decoder decoder;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // substr() shortens the last piece when the stream is no multiple of the step.
      decoder.feed(std::string_view(stream).substr(at, step));
      while (auto body = decoder.next()) got.push_back(*body);
    }
    EXPECT_EQ(got, (std::vector<std::string>{a, a})) << step;
  }
}

}  // namespace
