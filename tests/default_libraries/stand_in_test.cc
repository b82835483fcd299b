// The cache against the hosted-origin stand-in over real HTTP: the path a
// started service takes with the download hook pointing at the stand-in.
#include <gtest/gtest.h>

#include <condition_variable>

#include "common/files.h"
#include "common/random.h"
#include "default_libraries/cache.h"
#include "origin/stand_in.h"

namespace {

namespace fs = std::filesystem;
using default_libraries::Cache;
using default_libraries::Release;

// Runs the cache with the real curl client against a local origin. Everything lives below root_:
// the folders the origin publishes from and, under state, the cache's own directory.
class StandInCache : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qs-libs-origin-" + common::random_hex(6));
    write_libs("v1", {{"json.lua", "return require('util')\n"}, {"util.lua", "return 1\n"}});
    // The v1 folder is written first because the origin is started on it. The cache comes last,
    // since it needs the address of the running origin.
    origin_ = std::make_unique<test_origin::StandIn>(
        std::vector<std::string>{"--libs", (root_ / "v1").string(), "--version", "v2026.1.1.1"});
    cache_ = std::make_shared<Cache>(root_ / "state", std::make_shared<fetch::CurlClient>(),
                                     origin_->origin());
  }
  void TearDown() override {
    // The origin goes first, as the folders it was given lie below root_.
    origin_.reset();
    fs::remove_all(root_);
  }

  void write_libs(const std::string& folder, const std::map<std::string, std::string>& files) {
    fs::create_directories(root_ / folder);
    for (const auto& [name, text] : files) common::atomic_write(root_ / folder / name, text);
  }
  // Tells the running origin to switch to another folder and version. Its answer holds the new
  // release under "current", which goes through Release::parse and so must satisfy the document
  // rules.
  Release publish(const std::string& version, const std::string& folder) {
    auto state = origin_->control("/__publish?version=" + version + "&libs=" + (root_ / folder).string());
    return Release::parse(state["current"].dump());
  }
  fs::path dir() const { return root_ / "state" / "default-libraries"; }
  // Returns a marker text on success, so one comparison covers both outcomes.
  std::string sync_error() {
    try {
      cache_->sync();
    } catch (const common::Error& e) {
      return e.joined();
    }
    return "<no error>";
  }

  fs::path root_;
  std::unique_ptr<test_origin::StandIn> origin_;
  std::shared_ptr<Cache> cache_;
  const std::map<std::string, std::string> project_ = {{"main.lua", "require 'json'"}};
};

TEST_F(StandInCache, SyncThreadFetchesPinsAndANewerReleaseLeavesThePinAlone) {
  std::mutex mutex;
  std::condition_variable passed;
  bool done = false;
  // The hook runs on the sync thread and sets done under the mutex. With an hour between passes,
  // the test sees the work of the first pass.
  auto thread = Cache::start(cache_, Cache::kSyncInterval, [&] {
    std::lock_guard lock(mutex);
    done = true;
    passed.notify_all();
  });
  {
    // The inner scope releases the mutex before stop(), so a hook call can't be left waiting for
    // it.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(passed.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  }
  thread->stop();
  auto first = Release::parse(common::read_file(dir() / "current.json"));
  // Both sides are parsed, so the comparison is about the release and not about how its JSON is
  // laid out.
  EXPECT_EQ(first, Release::parse(origin_->control("/__stats")["current"].dump()));

  auto snapshot = cache_->select(project_);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->modules,
            (default_libraries::Modules{{"json.lua", "return require('util')\n"}, {"util.lua", "return 1\n"}}));

  write_libs("v2", {{"json.lua", "return 2\n"}});
  auto second = publish("v2026.1.1.2", "v2");
  cache_->sync();
  EXPECT_EQ(Release::parse(common::read_file(dir() / "current.json")), second);
  // The sync moved current.json to the second release, but this project was pinned by the select
  // above.
  EXPECT_EQ(cache_->select(project_)->release, first);
  auto changed = project_;
  changed["main.lua"] += "\n";
  // The added newline gives a new project key without a pin. util.lua is absent because a release
  // replaces the module set and isn't merged with the previous one.
  EXPECT_EQ(cache_->select(changed)->modules, (default_libraries::Modules{{"json.lua", "return 2\n"}}));
}

TEST_F(StandInCache, RefusedDownloadsLeaveTheCacheAsItWas) {
  cache_->sync();
  ASSERT_TRUE(cache_->select(project_).has_value());
  auto files = [this] {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      // Directories are recorded with empty content, so a new or missing one changes the map as
      // well.
      out[entry.path().string()] = entry.is_regular_file() ? common::read_file(entry.path()) : "";
    }
    return out;
  };
  // Taken while v1 is current and pinned. The newer release is published afterwards, so the cases
  // below fail while trying to move to it.
  const auto before = files();
  write_libs("v2", {{"json.lua", "return 2\n"}});
  publish("v2026.1.1.2", "v2");
  struct Case {
    std::string switches;
    std::string message;
  };
  // An empty message stands for an error whose text isn't fixed here, namely the JSON parser's.
  // For archive=404 the plain address is reported, as it is the last one tried.
  const std::vector<Case> cases = {
      {"archive=corrupt", "默认扩展库大小或 SHA-256 校验失败。"},
      {"archive=longer", "默认扩展库大小或 SHA-256 校验失败。"},
      {"document=oversize", "默认扩展库清单过大。"},
      {"document=badjson", ""},
      {"document=500", "服务器返回 HTTP 500：" + origin_->origin() + "/api/resources/default-libraries"},
      {"archive=404",
       "服务器返回 HTTP 404：" + origin_->origin() + "/downloads/quelor-default-libraries.zip"},
  };
  for (const auto& c : cases) {
    // Resets both switches before applying the case's own, so no fault carries over from the
    // previous case. This needs the later of two equal parameters to win, as in
    // archive=ok&archive=corrupt.
    origin_->control("/__control?document=ok&archive=ok&" + c.switches);
    auto message = sync_error();
    if (c.message.empty()) {
      EXPECT_NE(message, "<no error>") << c.switches;
    } else {
      EXPECT_EQ(message, c.message) << c.switches;
    }
    EXPECT_EQ(files(), before) << c.switches;
  }
  // The plain path serves when the query form answers 404.
  origin_->control("/__control?document=ok&archive=query404");
  // The failures above left the first release in place, so this sync still has the second one to
  // download.
  EXPECT_EQ(sync_error(), "<no error>");
  EXPECT_EQ(Release::parse(common::read_file(dir() / "current.json")).version, "v2026.1.1.2");
}

}  // namespace
