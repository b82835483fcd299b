/*
 * Exercises the shared helpers for random names, UUID text, hashing, parallel loops, large
 * buffers, atomic file writes and the blocking pool. Random output is checked by shape and by
 * distinctness, the rest by exact results. The file tests work in a directory of their own and
 * count its entries to show that no temporary file stays behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <vector>

#include "common/blocking_pool.h"
#include "common/buffers.h"
#include "common/error.h"
#include "common/files.h"
#include "common/parallel.h"
#include "common/random.h"
#include "common/sha256.h"

namespace {

namespace fs = std::filesystem;

TEST(Random, UuidHasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = common::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 starts the third group, which holds the version digit; index 19 starts the fourth,
    // whose top two bits are 10, leaving only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 64 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(common::uuid_v4_plain().size(), 32u);
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_EQ(common::random_hex(32).size(), 64u);
  auto name = common::random_alnum(6);
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
}

// Hex digits may be in either case, but the URN prefix must be lower case. Braces need both ends
// and the hyphenated form inside, and hyphens must stand in their usual places even when the
// length is right.
TEST(Random, UuidTextInEveryUsualForm) {
  struct Case {
    const char* text;
    bool uuid;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"", false},
      {"garbage", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8x", false},
      {"67e5504410b1-426f-9247-bb680e5fe0c8-", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0g8", false},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::is_uuid_text(c.text), c.uuid) << c.text;
  EXPECT_TRUE(common::is_uuid_text(common::uuid_v4()));
}

// Whatever form goes in, the result is hyphenated lower case, so one id written in different ways
// compares equal.
TEST(Random, CanonicalUuidOfEveryForm) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_EQ(common::canonical_uuid(text), canonical) << text;
  }
  // With 31 digits there is no UUID, and the result is empty rather than padded.
  EXPECT_EQ(common::canonical_uuid("67e5504410b1426f9247bb680e5fe0c"), std::nullopt);
  EXPECT_EQ(common::canonical_uuid(""), std::nullopt);
}

TEST(Sha256, KnownDigestsWholeAndIncremental) {
  EXPECT_EQ(common::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  common::Sha256 sha;
  // Feeding "a" and then "bc" must give the digest of "abc": where the input is split has no
  // effect.
  sha.update("a");
  sha.update("bc");
  EXPECT_EQ(sha.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the leading NUL byte, which a plain C string would end at.
  EXPECT_EQ(common::hex(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (std::size_t count : {0, 1, 3, 1000}) {
    // Atomic counters, because the calls may come from several threads at once. With a count of 0
    // the function must simply return.
    std::vector<std::atomic<int>> runs(count);
    common::parallel_for(count, [&](std::size_t i) { ++runs[i]; });
    // Reading the counters right after the call also checks that parallel_for returns only once
    // its work is done.
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

TEST(ReserveLarge, GivesTheRoomAndKeepsTheContent) {
  // From a few bytes, through 9 MiB, to 20 MiB and 3 bytes, a size that is no multiple of a page.
  for (std::size_t capacity : {std::size_t{10}, std::size_t{9} << 20, (std::size_t{20} << 20) + 3}) {
    std::string buffer = "kept";
    common::reserve_large(buffer, capacity);
    EXPECT_GE(buffer.capacity(), capacity);
    EXPECT_EQ(buffer, "kept");
    // Writes through to the end of the reserved room, so the memory is really used and not just
    // reported.
    buffer.resize(capacity, 'x');
    EXPECT_EQ(buffer.back(), 'x');
  }
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qs-files-" + common::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNoTemporary) {
  auto path = dir_ / "a.json";
  common::atomic_write(path, "one");
  common::atomic_write(path, "two", 0600);
  EXPECT_EQ(common::read_file(path), "two");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode given with the second write applies although the file already existed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Just the target is left; a forgotten temporary file would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  auto target = dir_ / "taken";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced
  // The write can fail as late as the final replacement, and the temporary file must be gone even
  // then.
  EXPECT_THROW(common::atomic_write(target, "x"), common::Error);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A missing parent directory is an error; it is not created.
  EXPECT_THROW(common::atomic_write(dir_ / "missing" / "x", "x"), common::Error);
  EXPECT_THROW(common::read_file(dir_ / "missing"), common::Error);
}

// The jobs capture the locals by reference, so wait_idle has to return before these go out of
// scope. A pool with fewer than 16 threads would hang here rather than fail an expectation.
TEST(BlockingPool, RunsJobsConcurrentlyAndWaitsForThem) {
  common::BlockingPool pool;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  constexpr int kJobs = 16;
  std::atomic<int> finished{0};
  // Every job waits for all the others to start: only a pool that grows a
  // thread per waiting job gets through.
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      // Waiting releases the mutex, which lets the next job in to count itself.
      all_started.wait(lock, [&] { return started == kJobs; });
      ++finished;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(pool.in_flight(), 0u);
  // An exception that left a thread's function would end the whole process, so reaching the end of
  // the test shows that the pool caught it and still became idle.
  pool.post([] { throw std::runtime_error("job failure stays inside the pool"); });
  pool.wait_idle();
}

}  // namespace
