#include "wdx/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/regex.hpp>
#include "common/error.h"
#include "wdx/hex.h"

namespace {

using wdx::Bytes;
using namespace wdx::protocol;

Bytes bytes(std::string_view text) { return wdx::decode(text); }

// The reference frames every implementation must build identically:
// (command, payload, whole frame).
struct Vector {
  unsigned char command;
  const char* payload;
  const char* frame;
};
const Vector kVectors[] = {
    {0x8F, "", "AA 55 01 00 01 8F FE E4"},
    {0x80, "01 00 05 00 02 01 F4", "AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C"},
    {0x80, "01 00 02 00 02 00 64", "AA 55 01 00 08 80 01 00 02 00 02 00 64 81 40"},
    {0x80, "01 02 01 00 01 01", "AA 55 01 00 07 80 01 02 01 00 01 01 23 75"},
    {0x80, "01 10 10 00 02 4F 4B", "AA 55 01 00 08 80 01 10 10 00 02 4F 4B 4E 3F"},
    {0x80, "01 03 10 00 03 45 52 52", "AA 55 01 00 09 80 01 03 10 00 03 45 52 52 36 66"},
    {0x80, "00 10 02 00 02 00 64 00 20 10 00 02 4F 4B 00 30 11 00 02 00 02",
     "AA 55 01 00 16 80 00 10 02 00 02 00 64 00 20 10 00 02 4F 4B 00 30 11 00 02 00 02 5E 14"},
    {0x81, "01 00", "AA 55 01 00 03 81 01 00 20 78"},
    {0xA1, "01 00 05 00 02 01 F4", "AA 55 01 00 08 A1 01 00 05 00 02 01 F4 F6 A8"},
    {0x82, "00 01", "AA 55 01 00 03 82 00 01 10 28"},
    {0x82, "00 02", "AA 55 01 00 03 82 00 02 50 29"},
    {0x83, "01 50", "AA 55 01 00 03 83 01 50 81 84"},
    {0x83, "01 3C", "AA 55 01 00 03 83 01 3C 81 A9"},
    {0x83, "03 02", "AA 55 01 00 03 83 03 02 01 19"},
    {0x83, "04 06", "AA 55 01 00 03 83 04 06 02 EA"},
    {0x83, "05 01", "AA 55 01 00 03 83 05 01 42 B8"},
    {0x84, "00 00 01 04 D2", "AA 55 01 00 06 84 00 00 01 04 D2 CD 02"},
    {0x85, "01", "AA 55 01 00 02 85 01 A2 E0"},
    {0x85, "02 00 02", "AA 55 01 00 04 85 02 00 02 09 29"},
    {0x86, "01", "AA 55 01 00 02 86 01 A2 10"},
    {0x86, "02", "AA 55 01 00 02 86 02 E2 11"},
    {0x86, "03", "AA 55 01 00 02 86 03 23 D1"},
    {0xA0, "00 01 01 00 05", "AA 55 01 00 06 A0 00 01 01 00 05 88 84"},
    {0xA0, "00 01 03 00 0A 05 DC", "AA 55 01 00 08 A0 00 01 03 00 0A 05 DC 2D 69"},
    {0xA0, "00 01 04 00 04 00 00 00 FA", "AA 55 01 00 0A A0 00 01 04 00 04 00 00 00 FA 83 0A"},
    {0xA0, "00 01 05 00 04 41 42", "AA 55 01 00 08 A0 00 01 05 00 04 41 42 76 02"},
    {0xA0, "00 02 06 00 03 00 02", "AA 55 01 00 08 A0 00 02 06 00 03 00 02 B2 50"},
    {0xA2, "01 31 2E 30 00 00", "AA 55 01 00 07 A2 01 31 2E 30 00 00 ED F8"},
    {0xA3, "00 05 00 00 01 2C 05", "AA 55 01 00 08 A3 00 05 00 00 01 2C 05 87 30"},
    {0xF0, "00 80 00", "AA 55 01 00 04 F0 00 80 00 52 E4"},
    {0xF0, "01 80 03", "AA 55 01 00 04 F0 01 80 03 43 25"},
    {0xF0, "00 82 00", "AA 55 01 00 04 F0 00 82 00 53 84"},
};

TEST(Crc16Modbus, CheckValues) {
  EXPECT_EQ(crc16_modbus(bytes("80 01 00 05 00 02 01 F4")), 0x7C35);
  EXPECT_EQ(crc16_modbus(bytes("8F")), 0xE4FE);
  EXPECT_EQ(crc16_modbus(Bytes{}), 0xFFFF);
  // The catalogue check value of CRC-16/MODBUS.
  std::string digits = "123456789";
  EXPECT_EQ(crc16_modbus(Bytes(digits.begin(), digits.end())), 0x4B37);
}

TEST(ReferenceFrames, BuildIdenticallyAndParseBack) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.frame);
    Bytes payload = bytes(v.payload);
    Bytes frame = build_frame(v.command, payload);
    EXPECT_EQ(wdx::hex(frame), v.frame);
    auto parsed = parse_frame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 1);
    EXPECT_EQ(parsed->command, v.command);
    EXPECT_EQ(parsed->payload, payload);
    EXPECT_TRUE(is_valid_v1(frame));
  }
}

Bytes with(Bytes frame, std::size_t index, unsigned char value) {
  frame.at(index) = value;
  return frame;
}

TEST(MalformedFrames, AreNotFrames) {
  const Bytes handshake = bytes("AA 55 01 00 01 8F FE E4");
  const Bytes write = bytes("AA 55 01 00 08 80 01 00 05 00 02 01 F4 35 7C");
  Bytes two = handshake;
  two.insert(two.end(), handshake.begin(), handshake.end());
  Bytes trailing = handshake;
  trailing.push_back(0x00);
  Bytes truncated(write.begin(), write.end() - 1);
  Bytes swapped = write;
  std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
  Bytes oversized = bytes("AA 55 01 04 02 80");  // LEN 1026
  oversized.resize(1026 + 7, 0x00);
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"header only", bytes("AA 55")},
      {"up to LEN", bytes("AA 55 01 00 01")},
      {"corrupt header", with(handshake, 1, 0x54)},
      {"corrupt command", with(handshake, 5, 0x8E)},
      {"corrupt payload byte", with(write, 9, 0x01)},
      {"corrupt CRC low byte", with(handshake, 6, 0xFF)},
      {"corrupt CRC high byte", with(handshake, 7, 0xE5)},
      {"CRC bytes swapped", swapped},
      {"truncated by one byte", truncated},
      {"LEN one too long", with(handshake, 4, 0x02)},
      {"LEN one too short", with(write, 4, 0x07)},
      {"LEN 0", bytes("AA 55 01 00 00 FF FF")},
      {"LEN 1026", oversized},
      {"trailing byte", trailing},
      {"second frame appended", two},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_frame(c.frame)) << c.what;
    EXPECT_FALSE(is_valid_v1(c.frame)) << c.what;
  }
}

TEST(MalformedFrames, OtherVersionsParseButAreNotV1) {
  Bytes frame = build_frame(0x8F, Bytes{}, 0x02);
  EXPECT_EQ(wdx::hex(frame), "AA 55 02 00 01 8F FE E4");  // VER is outside the CRC
  auto parsed = parse_frame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 2);
  EXPECT_FALSE(is_valid_v1(frame));
}

TEST(FrameLimits, LargestPayloadFitsAndOneMoreIsRefused) {
  Bytes payload(kMaxPayload, 0xA5);
  Bytes frame = build_frame(0x80, payload);
  ASSERT_EQ(frame.size(), kMaxFrame);
  EXPECT_EQ(wdx::hex(std::span(frame).first(5)), "AA 55 01 04 01");
  EXPECT_TRUE(is_valid_v1(frame));
  payload.push_back(0);
  EXPECT_THROW(build_frame(0x80, payload), common::Error);
}

TEST(TakeFrames, PicksFramesOutOfNoiseAndKeepsPartialOnes) {
  struct Case {
    const char* what;
    std::vector<const char*> chunks;  // arriving one after another
    std::vector<const char*> frames;  // taken, in order, over all chunks
    const char* left;                 // the buffer after the last chunk
  } cases[] = {
      {"noise before a frame", {"00 FF AA 55 01 00 01 8F FE E4"}, {"AA 55 01 00 01 8F FE E4"}, ""},
      {"frame split across reads",
       {"AA 55 01 00 04 F0", " 00 80 00 52", " E4"},
       {"AA 55 01 00 04 F0 00 80 00 52 E4"},
       ""},
      {"two frames back to back",
       {"AA 55 01 00 01 8F FE E4 AA 55 01 00 03 82 00 01 10 28"},
       {"AA 55 01 00 01 8F FE E4", "AA 55 01 00 03 82 00 01 10 28"},
       ""},
      {"bad CRC skipped, next frame found",
       {"AA 55 01 00 01 8F FE E5 AA 55 01 00 01 8F FE E4"},
       {"AA 55 01 00 01 8F FE E4"},
       ""},
      {"LEN 0 is not a header", {"AA 55 01 00 00 AA 55 01 00 01 8F FE E4"}, {"AA 55 01 00 01 8F FE E4"}, ""},
      {"other version is recorded", {"AA 55 02 00 01 8F FE E4"}, {"AA 55 02 00 01 8F FE E4"}, ""},
      {"fewer than five bytes wait", {"00 AA 55 01 00"}, {}, "AA 55 01 00"},
      {"a frame still arriving waits", {"AA 55 01 00 08 80 01"}, {}, "AA 55 01 00 08 80 01"},
      {"only noise leaves four bytes", {"01 02 03 04 05 06 07"}, {}, "04 05 06 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer;
    std::vector<std::string> taken;
    for (const char* chunk : c.chunks) {
      Bytes more = bytes(chunk);
      buffer.insert(buffer.end(), more.begin(), more.end());
      for (const auto& frame : take_frames(buffer)) taken.push_back(wdx::hex(frame));
    }
    EXPECT_EQ(taken, std::vector<std::string>(c.frames.begin(), c.frames.end()));
    EXPECT_EQ(wdx::hex(buffer), c.left);
  }
}

TEST(TakeFrames, LongNoiseIsDroppedInOnePass) {
  Bytes buffer(8 * 1024, 0xAA);  // every byte looks like half a header
  Bytes frame = bytes("AA 55 01 00 01 8F FE E4");
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  auto frames = take_frames(buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);
  EXPECT_TRUE(buffer.empty());
}

TEST(ProtocolDocument, CarriesTheReferenceFramesAndTheCheckValue) {
  std::string text(markdown());
  for (const char* needle : {"Ostrel", "WDX", "Vyx6207", "Vyx6203", "Vyx6205", "2026-11", "0x7C35", "35 7C",
                             "0xA001", "LEN 包含 CMD"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  for (const auto& v : kVectors) EXPECT_NE(text.find(v.frame), std::string::npos) << v.frame;
  // Every frame the document shows must be one valid v1 frame.
  boost::regex frame_pattern("`(AA 55(?: [0-9A-F]{2})+)`");
  int found = 0;
  for (boost::sregex_iterator it(text.begin(), text.end(), frame_pattern), end; it != end; ++it) {
    ++found;
    EXPECT_TRUE(is_valid_v1(wdx::decode((*it)[1].str()))) << (*it)[1].str();
  }
  EXPECT_GE(found, static_cast<int>(std::size(kVectors)));
}

}  // namespace
