/*
 * Tests the building, checking and parsing of single frames and the extraction of frames from a
 * byte stream, largely against reference cases in a JSON fixture. The fixture is loaded once on
 * first use, and its hex text goes through the decoder to become bytes. Stream tests append chunks
 * to one buffer and call the scanner after each, since it removes what it has dealt with and
 * leaves what may still become a frame. The protocol document is held to the same reference
 * frames.
 */
#include "common/regex.h"
#include "wdx/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "wdx/hex.h"

namespace {

using wdx::Bytes;
using wdx::protocol::build_frame;
using wdx::protocol::crc16_modbus;
using wdx::protocol::is_valid_v1;
using wdx::protocol::kMaxFrame;
using wdx::protocol::kMaxPayload;
using wdx::protocol::markdown;
using wdx::protocol::parse_frame;
using wdx::protocol::take_frames;

Bytes bytes(std::string_view text) { return wdx::decode(text); }

// The reference cases shared with the browser library's tests: frames,
// CRC check values, malformed frames and stream cases.
const common::json& vectors() {
  // Without QS_SOURCE_DIR the path is relative to the current directory, so the tests then have to
  // run from the source root.
  static const common::json doc = [] {
    const char* dir = std::getenv("QS_SOURCE_DIR");
    std::ifstream in(std::string(dir ? dir : ".") + "/tests/fixtures/wdx/vectors.json");
    return common::json::parse(in);
  }();
  return doc;
}

std::string str(const common::json& value) { return value.get<std::string>(); }

// A malformed case's bytes: its hex text, zero-padded to `padTo` bytes.
Bytes case_bytes(const common::json& c) {
  // Padding lets a case state a long frame by its first bytes only.
  Bytes out = bytes(str(c["hex"]));
  if (c.contains("padTo")) out.resize(c["padTo"].get<std::size_t>(), 0x00);
  return out;
}

std::vector<std::string> hex_list(const std::vector<Bytes>& frames) {
  std::vector<std::string> out;
  for (const auto& frame : frames) out.push_back(wdx::hex(frame));
  return out;
}

TEST(Crc16Modbus, CheckValues) {
  for (const auto& c : vectors()["crc"]) {
    SCOPED_TRACE(str(c["bytes"]));
    EXPECT_EQ(crc16_modbus(bytes(str(c["bytes"]))), c["crc"].get<int>());
  }
}

TEST(ReferenceFrames, BuildIdenticallyAndParseBack) {
  // A fixed count keeps a shortened fixture from passing unnoticed, as a loop over an empty list
  // would.
  ASSERT_EQ(vectors()["frames"].size(), 32u);
  for (const auto& v : vectors()["frames"]) {
    SCOPED_TRACE(str(v["name"]));
    Bytes payload = bytes(str(v["payload"]));
    auto command = v["command"].get<unsigned char>();
    Bytes frame = build_frame(command, payload);
    EXPECT_EQ(wdx::hex(frame), str(v["frame"]));
    auto parsed = parse_frame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 1);
    EXPECT_EQ(parsed->command, command);
    EXPECT_EQ(parsed->payload, payload);
    EXPECT_TRUE(is_valid_v1(frame));
  }
}

TEST(MalformedFrames, AreNotFramesAndScanToTheirListedFrames) {
  for (const auto& c : vectors()["malformed"]) {
    SCOPED_TRACE(str(c["what"]));
    Bytes frame = case_bytes(c);
    EXPECT_FALSE(parse_frame(frame));
    EXPECT_FALSE(is_valid_v1(frame));
    // Comes last because the scanner consumes its argument. A malformed input may still contain
    // whole frames, so each case lists those expected.
    EXPECT_EQ(hex_list(take_frames(frame)), c["frames"].get<std::vector<std::string>>());
  }
}

TEST(MalformedFrames, OtherVersionsParseButAreNotV1) {
  // Same command and CRC as the version 1 handshake; only the third byte differs. Parsing accepts
  // it, and the stricter check does not.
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
  // LEN is 04 01, or 1025: 1024 payload bytes and the command. With 5 bytes up to LEN and 2 of
  // CRC, the largest frame is 1032 bytes.
  EXPECT_EQ(wdx::hex(std::span(frame).first(5)), "AA 55 01 04 01");
  EXPECT_TRUE(is_valid_v1(frame));
  payload.push_back(0);
  EXPECT_THROW(build_frame(0x80, payload), common::Error);
}

// Chunks arrive one after another; `chunkSize` splits them further.
std::vector<Bytes> chunks_of(const common::json& c) {
  std::vector<Bytes> out;
  std::size_t size = c.value("chunkSize", std::size_t{0});
  for (const auto& chunk : c["chunks"]) {
    Bytes all = bytes(str(chunk));
    // A size of 0 takes the chunk whole. With a size of 2, five bytes become pieces of 2, 2 and 1;
    // the min keeps the last one inside the chunk.
    for (std::size_t at = 0; at < all.size(); at += size ? size : all.size()) {
      out.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + (size ? size : all.size())));
    }
  }
  return out;
}

TEST(TakeFrames, SharedStreamCases) {
  for (const auto& c : vectors()["streams"]) {
    SCOPED_TRACE(str(c["what"]));
    // Lives across all chunks, so a frame cut in two is completed by a later one.
    Bytes buffer;
    std::vector<std::string> taken;
    std::vector<int> versions;
    for (const auto& more : chunks_of(c)) {
      buffer.insert(buffer.end(), more.begin(), more.end());
      for (const auto& frame : take_frames(buffer)) {
        taken.push_back(wdx::hex(frame));
        // The third byte, after AA 55, is the version.
        versions.push_back(frame[2]);
      }
    }
    EXPECT_EQ(taken, c["frames"].get<std::vector<std::string>>());
    if (c.contains("versions")) {
      EXPECT_EQ(versions, c["versions"].get<std::vector<int>>());
    }
  }
}

// What stays buffered differs from the browser scanner's (this one waits
// for the 5 bytes up to LEN before judging a byte), so it is checked here.
TEST(TakeFrames, KeepsWhatMayStillBecomeAFrame) {
  // Seven noise bytes leave four because a position is judged only with five bytes at hand: 01, 02
  // and 03 are dropped, then 04 05 06 07 wait. In the case before it, LEN 8 announces 15 bytes and
  // 7 have come, so nothing is removed.
  struct Case {
    const char* what;
    std::vector<const char*> chunks;  // arriving one after another
    std::vector<const char*> frames;  // taken, in order, over all chunks
    const char* left;                 // the buffer after the last chunk
  } cases[] = {
      {"frame split across reads",
       {"AA 55 01 00 04 F0", " 00 80 00 52", " E4"},
       {"AA 55 01 00 04 F0 00 80 00 52 E4"},
       ""},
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
  // The last noise byte is followed by the frame's own AA, so the only AA 55 pair is the real
  // header. A single call has to drop all 8192 bytes and return the frame.
  Bytes buffer(8 * 1024, 0xAA);  // every byte looks like half a header
  Bytes frame = bytes("AA 55 01 00 01 8F FE E4");
  buffer.insert(buffer.end(), frame.begin(), frame.end());
  auto frames = take_frames(buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame);
  EXPECT_TRUE(buffer.empty());
}

TEST(ProtocolDocument, CarriesTheReferenceFramesAndTheCheckValue) {
  // Copied into a string, which the regex iterators below point into.
  std::string text(markdown());
  // The check value 0x7C35 is looked for together with its bytes in sending order, 35 7C, low byte
  // first.
  for (const char* needle : {"Ostrel", "WDX", "Vyx6207", "Vyx6203", "Vyx6205", "2026-11", "0x7C35", "35 7C",
                             "0xA001", "LEN 包含 CMD"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  for (const auto& v : vectors()["frames"]) {
    EXPECT_NE(text.find(v["frame"].get<std::string>()), std::string::npos) << v["frame"];
  }
  // Every frame the document shows must be one valid v1 frame.
  boost::regex frame_pattern("`(AA 55(?: [0-9A-F]{2})+)`");
  int found = 0;
  for (boost::sregex_iterator it(text.begin(), text.end(), frame_pattern), end; it != end; ++it) {
    ++found;
    // Group 1 is the hex text without the surrounding backquotes.
    EXPECT_TRUE(is_valid_v1(wdx::decode((*it)[1].str()))) << (*it)[1].str();
  }
  // Guards against a pattern that matches nothing, which would let the loop pass without checking
  // a frame. The document may show more frames than the fixture.
  EXPECT_GE(found, static_cast<int>(vectors()["frames"].size()));
}

}  // namespace
