#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "fixture.h"

namespace source_assets_test {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();

const std::string kContent = "0123456789";  // 10 bytes
const std::string kDigest = common::sha256_hex(kContent);

using Transfer = Cache;

TEST_F(Transfer, DigestAndSizeAreCheckedBeforeAnythingIsCreated) {
  struct Case {
    std::string digest;
    std::uint64_t size;
    std::string message;
  };
  std::string upper = kDigest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"", 10, "资源摘要无效。"},
      {kDigest.substr(1), 10, "资源摘要无效。"},
      {kDigest + "0", 10, "资源摘要无效。"},
      {upper, 10, "资源摘要无效。"},
      {std::string("g").append(kDigest, 1), 10, "资源摘要无效。"},
      {std::string("../").append(kDigest, 3), 10, "资源摘要无效。"},
      {upper, 0, "资源摘要无效。"},  // the digest is checked first
      {kDigest, 0, "资源大小无效。"},
      {kDigest, source_assets::kMaxBlobBytes + 1, "资源大小无效。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { status(c.digest, c.size); }), c.message) << c.digest << " " << c.size;
    EXPECT_EQ(error_of([&] { chunk(c.digest, c.size, 0, "x"); }), c.message);
  }
  EXPECT_FALSE(fs::exists(cache()));
  // 1 GiB itself is a valid size.
  EXPECT_EQ(status(kDigest, source_assets::kMaxBlobBytes), json({{"offset", 0}}));
}

TEST_F(Transfer, StatusOfAnUnknownDigestCreatesOnlyTheDirectory) {
  EXPECT_EQ(status(kDigest, 10), json({{"offset", 0}}));
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_TRUE(fs::is_empty(cache()));
}

TEST_F(Transfer, UploadInChunksThenReuse) {
  EXPECT_EQ(chunk(kDigest, 10, 0, "0123"), json({{"offset", 4}}));
  EXPECT_EQ(read(part(kDigest)), "0123");
  EXPECT_EQ(status(kDigest, 10), json({{"offset", 4}}));
  EXPECT_EQ(chunk(kDigest, 10, 4, "456"), json({{"offset", 7}}));
  EXPECT_EQ(chunk(kDigest, 10, 7, "789"), json({{"offset", 10}}));
  EXPECT_EQ(read(blob(kDigest)), kContent);
  EXPECT_FALSE(fs::exists(part(kDigest)));

  // A complete blob costs no transfer and needs no free space.
  free_ = 0;
  EXPECT_EQ(status(kDigest, 10), json({{"offset", 10}}));
  EXPECT_EQ(error_of([&] { status(kDigest, 11); }), "缓存资源大小不匹配。");
  EXPECT_EQ(error_of([&] { chunk(kDigest, 9, 0, "x"); }), "缓存资源大小不匹配。");
  EXPECT_EQ(read(blob(kDigest)), kContent);
}

// Chunks of whole blocks and with tails, at aligned and unaligned offsets:
// the blob holds the bytes in order whichever way each part was written.
TEST_F(Transfer, LargeChunksAtAnyOffsetKeepTheirBytes) {
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * 4096 + 4096 * 3 + 777; ++i) content += std::to_string(i * 7919);
  content.resize(3 * 4096 + 4096 * 3 + 777);
  const std::string digest = common::sha256_hex(content);
  const std::size_t cuts[] = {0, 2 * 4096 + 100, 3 * 4096, 5 * 4096 + 5, content.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    std::string piece = content.substr(cuts[i], cuts[i + 1] - cuts[i]);
    EXPECT_EQ(chunk(digest, content.size(), cuts[i], piece), json({{"offset", cuts[i + 1]}}));
    if (cuts[i + 1] < content.size()) {
      EXPECT_EQ(read(part(digest)), content.substr(0, cuts[i + 1]));
    }
  }
  EXPECT_EQ(read(blob(digest)), content);
}

// The chunk table: a partial file holding `held` bytes, then one chunk.
TEST_F(Transfer, ChunkPositions) {
  struct Case {
    std::string held;
    std::uint64_t offset;
    std::string bytes;
    std::optional<std::uint64_t> offset_after;  // nullopt: refused
    std::string left;                           // partial file afterwards
  };
  const Case cases[] = {
      {"", 0, "01", 2, "01"},
      {"0123", 4, "45", 6, "012345"},
      {"0123", 4, "456789", 10, ""},         // completes; the blob takes over
      {"0123", 3, "345", std::nullopt, "0123"},  // the last chunk repeated
      {"0123", 5, "5", std::nullopt, "0123"},    // a gap
      {"0123", kNoOffset, "4", std::nullopt, "0123"},  // no offset header
      {"0123", 4, "", std::nullopt, "0123"},     // empty
      {"0123", 4, "4567890", std::nullopt, "0123"},  // past the size
      {"", 0, "", std::nullopt, ""},
      // Left by a crash before the rename: as long as the size, it is stale
      // and the upload starts over.
      {"0123456789", 0, "0123", 4, "0123"},
      {"01234567890", 10, "x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(cache());
    if (!c.held.empty()) write(part(kDigest), c.held);
    if (c.offset_after) {
      EXPECT_EQ(chunk(kDigest, 10, c.offset, c.bytes), json({{"offset", *c.offset_after}})) << c.held;
    } else {
      EXPECT_EQ(error_of([&] { chunk(kDigest, 10, c.offset, c.bytes); }), "资源分块位置无效，请重试。")
          << c.held << " @" << c.offset;
    }
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(part(kDigest))) << c.held;
    } else {
      EXPECT_EQ(read(part(kDigest)), c.left);
    }
  }
}

TEST_F(Transfer, StaleFullLengthPartialIsDroppedByAStatusQuery) {
  write(part(kDigest), "0123456789");
  EXPECT_EQ(status(kDigest, 10), json({{"offset", 0}}));
  EXPECT_FALSE(fs::exists(part(kDigest)));
}

TEST_F(Transfer, WrongContentIsDeletedAndTheUploadStartsOver) {
  EXPECT_EQ(chunk(kDigest, 10, 0, "01234"), json({{"offset", 5}}));
  EXPECT_EQ(error_of([&] { chunk(kDigest, 10, 5, "5678X"); }), "资源校验失败，请重新下载。");
  EXPECT_FALSE(fs::exists(part(kDigest)));
  EXPECT_FALSE(fs::exists(blob(kDigest)));
  EXPECT_EQ(status(kDigest, 10), json({{"offset", 0}}));
}

TEST_F(Transfer, APartialFileChangedBetweenChunksIsHashedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"rewritten in place", [](const fs::path& path) {
         common::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), "X", 1, 2), 1);
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};  // a modification time of its own
         ASSERT_EQ(::futimens(fd.get(), times), 0);
       }},
      {"replaced by another file", [](const fs::path& path) {
         write(fs::path(path) += ".new", "01X34");
         fs::rename(fs::path(path) += ".new", path);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk(kDigest, 10, 0, "01234"), json({{"offset", 5}})) << c.what;
    c.change(part(kDigest));
    EXPECT_EQ(error_of([&] { chunk(kDigest, 10, 5, "56789"); }), "资源校验失败，请重新下载。") << c.what;
    EXPECT_FALSE(fs::exists(blob(kDigest))) << c.what;
  }
  // Untouched, the same chunks complete the blob.
  EXPECT_EQ(chunk(kDigest, 10, 0, "01234"), json({{"offset", 5}}));
  EXPECT_EQ(chunk(kDigest, 10, 5, "56789"), json({{"offset", 10}}));
  EXPECT_EQ(read(blob(kDigest)), kContent);
}

TEST_F(Transfer, FreeSpaceCoversTheRestOfTheUpload) {
  const std::uint64_t size = 10 * kMiB + 1;
  const std::string digest(64, 'a');
  write(part(digest), "x");  // one byte held: the rest is exactly 10 MiB
  free_ = 10 * kMiB - 1;
  EXPECT_EQ(error_of([&] { status(digest, size); }), "磁盘空间不足，当前资源还需 10 MiB。");
  fs::remove(part(digest));
  // Rounded up to whole MiB; chunks are checked like status queries.
  EXPECT_EQ(error_of([&] { status(digest, size); }), "磁盘空间不足，当前资源还需 11 MiB。");
  EXPECT_EQ(error_of([&] { chunk(digest, size, 0, "x"); }), "磁盘空间不足，当前资源还需 11 MiB。");
  EXPECT_FALSE(fs::exists(part(digest)));
  free_ = size;
  EXPECT_EQ(chunk(digest, size, 0, "x"), json({{"offset", 1}}));
}

TEST_F(Transfer, UnwritablePartialFileIsReportedWithItsCause) {
  fs::create_directories(part(kDigest));  // a directory where the file belongs
  EXPECT_EQ(error_of([&] { chunk(kDigest, 10, 0, "01"); }),
            "无法写入模拟器资源，请检查磁盘空间。: Is a directory");
}

// A write that fails half-way leaves the partial file at its old length,
// so the client can send the same chunk again.
TEST_F(Transfer, FailedAppendIsUndone) {
  write(part(kDigest), "0123");
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 6;  // room for 2 of the 4 bytes
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message = error_of([&] { chunk(kDigest, 10, 4, "4567"); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "无法写入模拟器资源，请检查磁盘空间。: File too large");
  EXPECT_EQ(read(part(kDigest)), "0123");
  EXPECT_EQ(chunk(kDigest, 10, 4, "4567"), json({{"offset", 8}}));
}

// Whoever is told a blob is complete may attach it later; the answer
// makes the blob young again so the start-up purge leaves it.
TEST_F(Transfer, CompleteAnswerRefreshesTheBlobsAge) {
  put(kContent);
  set_mtime(blob(kDigest), {1'000'000, 0});
  status(kDigest, 10);
  EXPECT_GT(mtime(blob(kDigest)).tv_sec, std::time(nullptr) - 60);
}

}  // namespace
}  // namespace source_assets_test
