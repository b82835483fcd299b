// Sync, pinning and selection of the default-library cache against an
// in-memory origin, and the sync thread's life.
#include "default_libraries/cache.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/files.h"
#include "common/random.h"
#include "common/sha256.h"
#include "fetch/fake_client.h"
#include "default_libraries/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using default_libraries::Cache;
using default_libraries::Release;

// Requests go to the fake client, so this host is just text that has to match the start of the
// URLs the cache builds.
constexpr const char* kOrigin = "https://origin.test";
const std::string kDocumentUrl = std::string(kOrigin) + "/api/resources/default-libraries";
const std::string kPlainArchiveUrl = std::string(kOrigin) + "/downloads/quelor-default-libraries.zip";

// Keeps a release next to the exact bytes that its digest and size describe.
struct Published {
  Release release;
  std::string archive;
};

// Digest and size are computed from the finished archive, so the pair passes verification until a
// test alters one side of it.
Published publish_archive(const std::string& version,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  Published p;
  p.archive = test_zip::make(entries);
  p.release = Release{version, common::sha256_hex(p.archive), p.archive.size()};
  return p;
}

// The address the cache tries before the plain one. Tests compare it with the recorded requests as
// text, so the order of the two parameters matters.
std::string query_url(const Release& r) {
  return kPlainArchiveUrl + "?version=" + r.version + "&sha256=" + r.sha256;
}

// Every file under `dir` with its bytes, to show that a failure changed
// nothing.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing directory counts as an empty tree; the iterator below would throw on it.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    auto name = fs::relative(entry.path(), dir).string();
    // Directories get a marker value, so a stray or vanished empty directory also makes two trees
    // differ.
    out[name] = entry.is_regular_file() ? common::read_file(entry.path()) : "<dir>";
  }
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  // The random suffix keeps concurrent runs apart. The cache shares client_ with the test, so
  // replies scripted later still reach it.
  void SetUp() override {
    state_ = fs::temp_directory_path() / ("qs-libs-" + common::random_hex(6));
    fs::create_directories(state_);
    client_ = std::make_shared<test_fetch::FakeClient>();
    cache_ = std::make_shared<Cache>(state_, client_, kOrigin);
  }
  void TearDown() override { fs::remove_all(state_); }

  // Scripts the document and the query form of the archive address, but not the plain one. Serving
  // a second release replaces the document reply, which is how tests announce a newer version.
  void serve(const Published& p) {
    client_->reply(kDocumentUrl, 200, p.release.record());
    client_->reply(query_url(p.release), 200, p.archive);
  }

  // Turns a failed sync into its joined message and a successful one into a marker text.
  // Exceptions that aren't a common::Error pass through and fail the test.
  std::string sync_error() {
    try {
      cache_->sync();
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "<no error>";
  }

  fs::path state_;
  std::shared_ptr<test_fetch::FakeClient> client_;
  std::shared_ptr<Cache> cache_;
  // Maps file names to contents. Both go into the project key that names the pin file, so tests
  // edit main.lua to obtain a different project.
  const std::map<std::string, std::string> project_ = {{"main.lua", "require('json')"}};
};

TEST_F(CacheTest, SyncStoresTheArchiveThenTheRecordAndSkipsAKnownRelease) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  serve(first);
  cache_->sync();
  auto dir = state_ / "default-libraries";
  EXPECT_EQ(common::read_file(dir / "current.json"), first.release.record());
  EXPECT_EQ(common::read_file(Cache::archive(dir, first.release)), first.archive);
  EXPECT_EQ(Cache::archive(dir, first.release).filename(),
            "v2026.1.1.1-" + first.release.sha256 + ".zip");
  EXPECT_EQ(client_->urls(), (std::vector<std::string>{kDocumentUrl, query_url(first.release)}));

  // Drops the recorded URLs but not the scripted replies, as the next sync still gets its
  // document.
  client_->forget();
  cache_->sync();
  // The document is fetched on each sync to learn the current release; the archive request is left
  // out because record and archive are both on disk.
  EXPECT_EQ(client_->urls(), std::vector<std::string>{kDocumentUrl});

  // The same record but a deleted archive: downloaded again.
  fs::remove(Cache::archive(dir, first.release));
  client_->forget();
  cache_->sync();
  EXPECT_EQ(client_->urls().size(), 2u);
  EXPECT_TRUE(fs::exists(Cache::archive(dir, first.release)));
}

TEST_F(CacheTest, ANewerReleaseReplacesTheRecordAndKeepsOldArchives) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  auto second = publish_archive("v2026.1.1.2", {{"lib/json.lua", "return 2"}});
  serve(first);
  cache_->sync();
  serve(second);
  cache_->sync();
  auto dir = state_ / "default-libraries";
  // Only the record is overwritten. The older archive has to stay because projects pinned to it
  // still load their modules from it.
  EXPECT_EQ(common::read_file(dir / "current.json"), second.release.record());
  EXPECT_TRUE(fs::exists(Cache::archive(dir, first.release)));
  EXPECT_TRUE(fs::exists(Cache::archive(dir, second.release)));
}

TEST_F(CacheTest, QueryFormAnswering404FallsBackToThePlainPath) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  client_->reply(kDocumentUrl, 200, first.release.record());
  client_->reply(query_url(first.release), 404, "");
  client_->reply(kPlainArchiveUrl, 200, first.archive);
  cache_->sync();
  EXPECT_EQ(client_->urls().back(), kPlainArchiveUrl);

  client_->reply(kPlainArchiveUrl, 500, "");
  // Without this removal the release would count as known and sync would never reach the 500
  // reply. The query form still answers 404 from above, so the plain path is tried again.
  fs::remove_all(state_ / "default-libraries");
  auto message = sync_error();
  EXPECT_NE(message.find("HTTP 500"), std::string::npos) << message;
}

TEST_F(CacheTest, AFailedSyncLeavesTheCacheAsItWas) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  serve(first);
  cache_->sync();
  auto dir = state_ / "default-libraries";
  // Pins the project first, so the tree recorded next holds a pin file besides the record and the
  // archive.
  ASSERT_TRUE(cache_->select(project_).has_value());
  const auto before = tree(dir);

  auto second = publish_archive("v2026.1.1.2", {{"lib/json.lua", "return 2"}});
  // A way to make sync fail and the exact message expected from it. arrange runs after the
  // client's replies are cleared, so it must script all that its case needs.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  std::string corrupt = second.archive;
  // Changes one byte and keeps the length, so the size check passes and the digest has to catch
  // it. XOR with a nonzero value always alters the byte.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Digest and size are right for this archive, so the sync gets past them and is refused for the
  // entry name outside lib/.
  auto bad_layout = publish_archive("v2026.1.1.3", {{"other/x.lua", "x"}});
  const std::vector<Case> cases = {
      {"unreachable", [&] { client_->clear(); }, "请求 " + kDocumentUrl + " 失败: Could not connect to server"},
      {"document 500", [&] { client_->reply(kDocumentUrl, 500, ""); },
       "服务器返回 HTTP 500：" + kDocumentUrl},
      {"document 404", [&] { client_->reply(kDocumentUrl, 404, ""); },
       "服务器返回 HTTP 404：" + kDocumentUrl},
      {"oversize document",
       [&] { client_->reply(kDocumentUrl, 200, std::string(8193, ' ')); }, "默认扩展库清单过大。"},
      {"invalid document", [&] { client_->reply(kDocumentUrl, 200, "{\"version\":\"x\"}"); },
       "默认扩展库清单无效。"},
      {"corrupt archive",
       [&] {
         client_->reply(kDocumentUrl, 200, second.release.record());
         client_->reply(query_url(second.release), 200, corrupt);
       },
       "默认扩展库大小或 SHA-256 校验失败。"},
      {"longer archive",
       [&] {
         client_->reply(kDocumentUrl, 200, second.release.record());
         // The document still gives the shorter length and its digest, so the four extra bytes
         // must lead to a refusal.
         client_->reply(query_url(second.release), 200, second.archive + "junk");
       },
       "默认扩展库大小或 SHA-256 校验失败。"},
      {"archive outside the layout",
       [&] {
         client_->reply(kDocumentUrl, 200, bad_layout.release.record());
         client_->reply(query_url(bad_layout.release), 200, bad_layout.archive);
       },
       "默认扩展库文件路径无效。"},
  };
  for (const auto& c : cases) {
    // Starts from no replies at all. The unreachable case adds nothing more and relies on this to
    // get a connection error.
    client_->clear();
    c.arrange();
    EXPECT_EQ(sync_error(), c.message) << c.name;
    // The comparison covers names as well as bytes, so a leftover temporary file would show up
    // here too.
    EXPECT_EQ(tree(dir), before) << c.name;
  }
  // An 8,192-byte document is still read (and here refused as invalid).
  client_->reply(kDocumentUrl, 200, std::string(8192, ' '));
  // The limit is inclusive: 8,193 blanks above gave the size message, while 8,192 reach the JSON
  // parser, which finds no value in them and reports its own error.
  EXPECT_NE(sync_error().find("parse error"), std::string::npos);
}

TEST_F(CacheTest, SelectWithoutAnyReleaseAnswersNothingQuietly) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache_->select(project_).has_value());
  // Having no release yet is a normal state, so nothing is printed; the next check shows that no
  // pin directory is created either.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(state_ / "default-libraries" / "projects"));
}

TEST_F(CacheTest, SelectPinsTheProjectAndKeepsItsReleaseAfterANewerSync) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  auto second = publish_archive("v2026.1.1.2", {{"lib/json.lua", "return 2"}, {"lib/util.lua", ""}});
  serve(first);
  cache_->sync();

  // The first select for this project writes its pin from the current release.
  auto snapshot = cache_->select(project_);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->release, first.release);
  // Module names come without the lib/ prefix of the archive entry.
  EXPECT_EQ(snapshot->modules, (default_libraries::Modules{{"json.lua", "return 1"}}));
  auto pin = state_ / "default-libraries" / "projects" /
             (default_libraries::project_key(project_) + ".json");
  EXPECT_EQ(common::read_file(pin), first.release.record());

  serve(second);
  cache_->sync();
  // current.json names the second release by now, but an existing pin takes precedence over it.
  EXPECT_EQ(cache_->select(project_)->release, first.release);
  // The borrowed form of the same files finds the same pin.
  std::map<std::string, std::string_view> views(project_.begin(), project_.end());
  EXPECT_EQ(cache_->select(views)->release, first.release);
  // One changed byte is another project: it gets the newer release.
  auto changed = project_;
  // The extra blank changes the project key. No pin exists under the new key, so select falls back
  // to current.json and picks the second release with its two modules.
  changed["main.lua"] += " ";
  EXPECT_EQ(cache_->select(changed)->release, second.release);
  EXPECT_EQ(cache_->select(changed)->modules.size(), 2u);
}

TEST_F(CacheTest, APinnedProjectWhoseArchiveIsGoneDoesNotMove) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  auto second = publish_archive("v2026.1.1.2", {{"lib/json.lua", "return 2"}});
  serve(first);
  cache_->sync();
  ASSERT_TRUE(cache_->select(project_).has_value());
  serve(second);
  cache_->sync();
  auto dir = state_ / "default-libraries";
  // Removes the pinned archive only. The second release is still complete on disk, so an empty
  // answer proves that select doesn't switch a pinned project to it.
  fs::remove(Cache::archive(dir, first.release));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache_->select(project_).has_value());
  auto printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("默认扩展库 v2026.1.1.1 缓存不可用，使用随包库：")) << printed;
  // One newline in total, and at the end, means exactly one printed line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_TRUE(printed.ends_with("\n"));
  auto pin = dir / "projects" / (default_libraries::project_key(project_) + ".json");
  // The pin keeps naming the first release, so the project isn't moved by the failed select.
  EXPECT_EQ(common::read_file(pin), first.release.record());
}

TEST_F(CacheTest, AnInvalidPinIsReplacedByTheCurrentRelease) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  serve(first);
  cache_->sync();
  auto pin = state_ / "default-libraries" / "projects" /
             (default_libraries::project_key(project_) + ".json");
  // No select has run yet, so the pin directory must be made by hand before a pin can be planted
  // in it.
  fs::create_directories(pin.parent_path());
  common::atomic_write(pin, "{\"version\":\"garbage\"}");
  // The planted text is valid JSON but not a valid release. It is treated like a missing pin, and
  // the file is then rewritten with the current record.
  EXPECT_EQ(cache_->select(project_)->release, first.release);
  EXPECT_EQ(common::read_file(pin), first.release.record());
}

TEST_F(CacheTest, AFailedPinWriteIsPrintedAndTheSnapshotStillAnswered) {
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  serve(first);
  cache_->sync();
  // A file where the pin directory should be.
  common::atomic_write(state_ / "default-libraries" / "projects", "not a directory");
  testing::internal::CaptureStderr();
  auto snapshot = cache_->select(project_);
  auto printed = testing::internal::GetCapturedStderr();
  // The pin is a side effect of select: losing it costs a printed line, not the modules.
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->release, first.release);
  EXPECT_TRUE(printed.starts_with("默认扩展库版本记录失败：")) << printed;
}

TEST_F(CacheTest, TheSyncThreadSyncsAtOnceKeepsGoingAfterFailuresAndStops) {
  std::mutex mutex;
  std::condition_variable passed;
  int passes = 0;
  // Runs on the sync thread after a pass, failed or not, and so takes the mutex that guards the
  // counter. It refers to locals of this test, so a thread must be stopped before they go out of
  // scope.
  auto after_pass = [&] {
    std::lock_guard lock(mutex);
    ++passes;
    passed.notify_all();
  };
  auto wait_for = [&](int n) {
    std::unique_lock lock(mutex);
    // The predicate also covers passes that finished before the wait began. The 30 seconds only
    // bound a hanging test.
    return passed.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= n; });
  };

  // Offline: every pass fails and prints one line; the thread goes on.
  testing::internal::CaptureStderr();
  // No reply has been scripted, so requests fail. The 1 ms interval lets three passes happen
  // quickly.
  auto offline = Cache::start(cache_, std::chrono::milliseconds(1), after_pass);
  ASSERT_TRUE(wait_for(3));
  offline->stop();
  auto printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("默认扩展库同步未完成：请求 " + kDocumentUrl + " 失败")) << printed;

  // Online, with an hour between passes: the first pass runs at once and
  // stop() does not wait for the next one.
  auto first = publish_archive("v2026.1.1.1", {{"lib/json.lua", "return 1"}});
  // Must precede start(), since the first pass runs at once and the next would be an hour away.
  serve(first);
  // Reset without the lock, which relies on stop() having ended the first thread.
  passes = 0;
  auto online = Cache::start(cache_, Cache::kSyncInterval, after_pass);
  ASSERT_TRUE(wait_for(1));
  // The hook is called after the pass, so the record is already written when the wait returns.
  EXPECT_EQ(common::read_file(state_ / "default-libraries" / "current.json"),
            first.release.record());
  online->stop();
  online->stop();  // idempotent
}

}  // namespace
