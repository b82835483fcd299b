/*
 * Follows a simulator picture from its bytes to the run's frame slot. record() builds the bytes
 * and Reader feeds them from memory to read_frame(), which fills a buffer from a FramePool and
 * returns it as a shared record; releasing the record gives the buffer back. The FrameStream tests
 * send the same bytes through a scripted agent on loopback, so the run needs its port set before
 * subscribing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/error.h"
#include "common/random.h"
#include "preview/agent.h"
#include "preview/fixture.h"
#include "preview/frames.h"
#include "preview/previews.h"

namespace {

using preview_test::error_of;

using common::json;
using Bytes = std::vector<unsigned char>;

// Builds the 19 bytes before the pixels: the magic at 0, sequence at 4, width at 8, height at 10,
// format at 12, stride at 13 and length at 15.
std::string header(std::uint32_t sequence, std::uint16_t width, std::uint16_t height, std::uint8_t format,
                   std::uint16_t stride, std::uint32_t length) {
  std::string out = "PCF2";
  auto put = [&out](std::uint64_t value, int bytes) {
    // Lowest byte first: 320 in two bytes becomes 0x40, 0x01.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(sequence, 4);
  put(width, 2);
  put(height, 2);
  put(format, 1);
  put(stride, 2);
  put(length, 4);
  return out;
}

std::string record(std::uint32_t sequence, std::uint16_t width, std::uint16_t height, char fill = 'p') {
  // Two bytes per pixel, so a 2 x 2 record has 8 pixel bytes and 27 in all, the size the pool
  // tests count with.
  std::uint32_t length = std::uint32_t{width} * height * 2;
  return header(sequence, width, height, 1, static_cast<std::uint16_t>(2 * width), length) +
         std::string(length, fill);
}

// A byte stream in memory, read in pieces of at most `piece` bytes.
struct MemoryStream {
  std::string bytes;
  std::size_t at = 0;
  std::size_t piece = 1000;
  long read(void* destination, std::size_t length) {
    // The cap forces short reads as a socket would, so the 40,960 pixel bytes of a 160 x 128
    // picture need many calls. With nothing left the result is 0, the end of the stream.
    std::size_t n = std::min({length, bytes.size() - at, piece});
    std::memcpy(destination, bytes.data() + at, n);
    at += n;
    return static_cast<long>(n);
  }
};

// Both read functions capture `this` and draw on the same stream, so a Reader must stay where it
// was built: a copy would go on reading from the original.
struct Reader {
  MemoryStream stream;
  process::BufferedReader reader{[this](char* b, std::size_t n) { return stream.read(b, n); }};
  preview::ReadInto into = [this](unsigned char* b, std::size_t n) { return stream.read(b, n); };
  explicit Reader(std::string bytes) { stream.bytes = std::move(bytes); }
  preview::FrameRecord next(const std::shared_ptr<preview::FramePool>& pool) {
    return preview::read_frame(reader, into, pool);
  }
};

// The first header is right: 160 x 2 = 320 and 320 x 128 = 40,960. The 1024 x 1025 one agrees with
// itself as well, 2048 x 1025 = 2,099,200, so only a size limit can refuse it; the same holds for
// the zero width, whose stride and length are zero too.
TEST(FrameRecords, HeadersAreCheckedInOrder) {
  constexpr char kBad[] = "模拟器画面格式无效。";
  struct Case {
    std::string header;
    std::string expected;
  } cases[] = {
      {header(1, 160, 128, 1, 320, 40'960), "accepted"},
      {header(1, 160, 128, 1, 322, 40'960), kBad},
      {header(1, 160, 128, 0, 320, 40'960), kBad},
      {header(1, 160, 128, 1, 320, 40'961), kBad},
      {header(1, 1024, 1024, 1, 2048, 2'097'152), "accepted"},
      {header(1, 1024, 1025, 1, 2048, 2'099'200), kBad},
      {header(1, 0, 128, 1, 0, 0), kBad},
      {header(1, 40'000, 1, 1, 14'464, 14'464), kBad},  // 2 x 40,000 wraps in 16 bits
      {"PCF3" + header(1, 1, 1, 1, 2, 2).substr(4), kBad},
  };
  for (const auto& c : cases) {
    auto pool = std::make_shared<preview::FramePool>();
    std::uint32_t length;
    std::memcpy(&length, c.header.data() + 15, 4);
    // A refused header gets no pixels behind it, so the refusal has to come from the header alone;
    // reading on would fail with the message for incomplete data instead.
    Reader r(c.header + std::string(c.expected == "accepted" ? length : 0, 'x'));
    EXPECT_EQ(error_of([&] { r.next(pool); }), c.expected);
  }
}

TEST(FrameRecords, TheRecordHoldsHeaderAndPixelsAsReceived) {
  auto pool = std::make_shared<preview::FramePool>();
  std::string bytes = record(7, 160, 128);
  // Byte 30 is pixel byte 11, as the header takes 19. One odd byte among equal ones shows up
  // pixels stored at a wrong offset.
  bytes[30] = 'q';
  Reader r(bytes + record(8, 2, 2));
  auto first = r.next(pool);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), bytes);
  EXPECT_EQ(pool->allocated(), bytes.size());
  auto second = r.next(pool);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 19u + 8);
}

TEST(FrameRecords, ABudgetTakenByHeldRecordsDropsTheNextRecord) {
  const std::size_t size = 19 + 8;
  auto pool = std::make_shared<preview::FramePool>(2 * size);
  Reader r(record(1, 2, 2) + record(2, 2, 2) + record(3, 2, 2) + record(4, 2, 2));
  auto a = r.next(pool);
  auto b = r.next(pool);
  ASSERT_TRUE(a && b);
  // Records 1 and 2 hold the whole budget of 54 bytes. Record 3 must still be read to its end, or
  // the next call would take its pixels for a header.
  EXPECT_EQ(r.next(pool), nullptr);  // read and dropped
  a.reset();
  b.reset();
  EXPECT_EQ(pool->idle(), 2u);
  auto d = r.next(pool);
  ASSERT_TRUE(d);
  // Byte 4 is the low byte of the sequence, so this is record 4 and the dropped one left nothing
  // behind.
  EXPECT_EQ((*d)[4], 4);
  EXPECT_EQ(pool->allocated(), 2 * size);  // the idle buffer was reused
}

// The pool keeps two idle buffers at most: 81 bytes stay allocated through the first two releases,
// and the third brings them down to 54.
TEST(FrameRecords, ReleasingAThirdIdleBufferFreesIt) {
  auto pool = std::make_shared<preview::FramePool>();
  Reader r(record(1, 2, 2) + record(2, 2, 2) + record(3, 2, 2));
  auto a = r.next(pool);
  auto b = r.next(pool);
  auto c = r.next(pool);
  EXPECT_EQ(pool->allocated(), 3u * 27);
  a.reset();
  b.reset();
  EXPECT_EQ(pool->allocated(), 3u * 27);
  EXPECT_EQ(pool->idle(), 2u);
  c.reset();
  EXPECT_EQ(pool->allocated(), 2u * 27);
  EXPECT_EQ(pool->idle(), 2u);
}

TEST(FrameRecords, ARecordCutShortIsAnError) {
  auto roomy = std::make_shared<preview::FramePool>();
  Reader stored(record(1, 4, 4).substr(0, 30));
  EXPECT_EQ(error_of([&] { stored.next(roomy); }), "模拟器画面数据不完整。");
  EXPECT_EQ(roomy->idle(), 1u);  // the buffer went back
  auto full = std::make_shared<preview::FramePool>(10);
  // A 4 x 4 record needs 51 bytes, more than this pool's 10, so it takes the path that drops
  // pixels; a stream that ends early is an error there too.
  Reader dropped(record(1, 4, 4).substr(0, 30));
  EXPECT_EQ(error_of([&] { dropped.next(full); }), "模拟器画面数据不完整。");
}

class FrameStream : public ::testing::Test {
 protected:
  FrameStream() : run_(common::random_hex(16), common::random_hex(16), std::nullopt, std::nullopt, "/nonexistent") {}
  preview::Run run_;
  std::shared_ptr<preview::FramePool> pool_ = std::make_shared<preview::FramePool>();
};

TEST_F(FrameStream, TheAnswerLineAndTheFirstRecordMayArriveTogether) {
  // Bytes after the newline may already sit in the buffer that read the answer line. They belong
  // to the first record and must not be lost.
  std::string stream = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n" + record(5, 160, 128);
  preview_test::ScriptedAgent agent([&](const std::string&) { return stream; });
  run_.set_phase("running", agent.port());
  preview::subscribe_frames(run_, pool_);  // ends with the stream
  EXPECT_EQ(agent.requests(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"method":"subscribe_frames"})"});
  auto frame = run_.frame(std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 19u + 160 * 128 * 2);
  EXPECT_EQ((*frame)[4], 5);
}

TEST_F(FrameStream, ARefusedSubscriptionIsAnError) {
  preview_test::ScriptedAgent agent([](const std::string&) { return "{\"result\":{\"ok\":false}}\n"; });
  run_.set_phase("running", agent.port());
  EXPECT_EQ(error_of([&] { preview::subscribe_frames(run_, pool_); }), "模拟器未提供画面订阅。");
  EXPECT_FALSE(run_.has_frame());
}

TEST_F(FrameStream, TheFrameThreadEmptiesTheSlotWhenTheStreamEnds) {
  // The second record breaks off after its header and one of 8 pixel bytes. frame_thread() has to
  // return instead of throwing, and the first record must not stay in the slot.
  preview_test::ScriptedAgent agent(
      [&](const std::string&) { return "{\"result\":{\"ok\":true}}\n" + record(1, 2, 2) + record(2, 2, 2).substr(0, 20); });
  run_.set_phase("running", agent.port());
  preview::frame_thread(run_, pool_);
  EXPECT_FALSE(run_.has_frame());
  EXPECT_EQ(run_.frame(std::nullopt), nullptr);
}

TEST_F(FrameStream, TheSequenceSaysWhetherThePageHasTheRecord) {
  // The lambda builds the record once, so that begin() and end() come from the same string.
  run_.store_frame(preview::make_record(pool_, [] {
    std::string r = record(5, 2, 2);
    return Bytes(r.begin(), r.end());
  }()));
  struct Case {
    std::optional<std::uint64_t> sequence;
    bool answered;
  } cases[] = {{5, false}, {6, true}, {std::nullopt, true}, {(std::uint64_t{1} << 32) + 5, true}};
  for (const auto& c : cases) EXPECT_EQ(run_.frame(c.sequence) != nullptr, c.answered);
}

TEST(FramePools, ASecondRunOfAProjectReusesAPoolStillHeld) {
  preview::Previews previews;
  const std::string project = common::random_hex(16);
  auto first = previews.frame_pool(project);
  EXPECT_EQ(previews.frame_pool(project), first);
  // Watches the pool without holding it: it must be freed with its last user, so Previews itself
  // may not keep it alive.
  std::weak_ptr<preview::FramePool> gone = first;
  first.reset();
  auto fresh = previews.frame_pool(project);
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(fresh);
}

}  // namespace
