#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "drafts/database.h"
#include "drafts/drafts.h"
#include "drafts/read.h"
#include "helpers.h"
#include "project/store.h"

namespace {

namespace fs = std::filesystem;
using drafts_test::error_of;
using drafts_test::repeat;
using drafts_test::submission;
using drafts_test::zip_of;
using nlohmann::json;

constexpr char kSummaryMessage[] = "源码草稿需要 1–1000 字的说明。";
constexpr char kStale[] = "草稿版本或审核结果无效，请重新打开草稿。";
constexpr char kReviewed[] = "此草稿已审核，请重新打开查看结果。";

class DraftsStore : public ::testing::Test {
 protected:
  DraftsStore() { drafts::init(root()); }

  const fs::path& root() const { return dir_.path(); }

  json submit_lua(const std::string& text, const json& summary, const std::string& name = "demo.lua") {
    return drafts::submit(root(), submission(text, name, summary));
  }

  int rows() {
    drafts::Database db(root());
    drafts::Statement count(db, "SELECT count(*) FROM source_drafts");
    count.step();
    return std::stoi(count.text(0));
  }

  json resolve(const json& draft, const std::string& status) {
    return drafts::resolve(root(), {{"id", draft["id"]}, {"revision", draft["revision"]}, {"status", status}});
  }

  drafts_test::TempDir dir_;
};

TEST_F(DraftsStore, SummaryHasOneToAThousandCharactersAfterTrimming) {
  struct Case {
    json summary;
    bool accepted;
  };
  const Case cases[] = {
      {repeat("修", 1000), true},     // characters, not bytes
      {repeat("修", 1001), false},
      {" \t\u3000 ", false},          // blanks only (U+3000 is white space)
      {json(5), false},
      {json(), false},
      {"", false},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.dump());
    // A different program each time, so accepted cases add rows.
    std::string text = "print(" + std::to_string(stored + 100) + ")\n";
    if (c.accepted) {
      EXPECT_EQ(submit_lua(text, c.summary)["summary"], c.summary);
      ++stored;
    } else {
      EXPECT_EQ(error_of([&] { submit_lua(text, c.summary); }), kSummaryMessage);
    }
    EXPECT_EQ(rows(), stored);
  }
  EXPECT_EQ(submit_lua("print(2)\n", "\u3000 fix it \n")["summary"], "fix it");
}

TEST_F(DraftsStore, EntryMustBeUtf8AndMoreThanMarksAndBlanks) {
  struct Case {
    std::string main;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF\r\n\n", "入口 main.lua 为空。"},
      {"\xEF\xBB\xBF \xEF\xBB\xBF", ""},  // only leading marks go, then blanks; a mark remains
      {"print(1)\n\xFF", "invalid utf-8 sequence at byte 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.main);
    auto args = submission(zip_of({{"main.lua", c.main}}), "p.zip", "s");
    if (c.error.empty()) {
      EXPECT_EQ(drafts::submit(root(), args)["status"], "pending");
    } else {
      EXPECT_EQ(error_of([&] { drafts::submit(root(), args); }), c.error);
    }
  }
  // The importer refuses a package without main.lua before the store looks.
  EXPECT_NE(error_of([&] { drafts::submit(root(), submission(zip_of({{"b.lua", "x"}}), "p.zip", "s")); }), "");
  EXPECT_EQ(rows(), 1);
}

TEST_F(DraftsStore, IdAndRevisionFollowTheProjectAndSummary) {
  json first = submit_lua("print(1)\n", "fix \"quote\" 修复");
  // Computed apart from this code: SHA-256 over
  // ["662b49eea1f57ab13ec0274007d844d9", "demo.lua", "fix \"quote\" 修复"].
  EXPECT_EQ(first["project"]["id"], "662b49eea1f57ab13ec0274007d844d9");
  EXPECT_EQ(first["id"], "786e0b35d2c456a1a5385d2d19f5561d");
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["revision"], common::sha256_hex(drafts::archive(root(), first["id"])));
  EXPECT_EQ(first["project"]["entry"], "main.lua");

  std::string package = zip_of({{"main.lua", "print(3)"}});
  EXPECT_EQ(drafts::submit(root(), submission(package, "z.zip", "s"))["revision"], common::sha256_hex(package));

  EXPECT_EQ(submit_lua("print(1)\n", "fix \"quote\" 修复"), first);
  resolve(first, "applied");
  json again = submit_lua("print(1)\n", "fix \"quote\" 修复");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["status"], "applied");
  EXPECT_NE(submit_lua("print(1)\n", "another summary")["id"], first["id"]);
  EXPECT_EQ(rows(), 3);
}

TEST_F(DraftsStore, StoredMetadataNeverCarriesTheStatus) {
  json draft = submit_lua("print(1)\n", "s");
  drafts::Database db(root());
  drafts::Statement select(db, "SELECT metadata FROM source_drafts");
  ASSERT_TRUE(select.step());
  json metadata = json::parse(select.text(0));
  EXPECT_FALSE(metadata.contains("status"));
  draft.erase("status");
  EXPECT_EQ(metadata, draft);
  EXPECT_EQ(select.text(0), metadata.dump());  // compact, keys sorted
}

TEST_F(DraftsStore, ReviewChecksRevisionAndStatusBeforeAnything) {
  json older = submit_lua("print(1)\n", "old");
  json draft = submit_lua("print(2)\n", "new");
  struct Case {
    json arguments;
  };
  const Case stale[] = {
      {{{"id", draft["id"]}, {"revision", older["revision"]}, {"status", "applied"}}},
      {{{"id", draft["id"]}, {"status", "applied"}}},
      {{{"id", draft["id"]}, {"revision", draft["revision"]}, {"status", "pending"}}},
      {{{"id", draft["id"]}, {"revision", draft["revision"]}, {"status", 1}}},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(error_of([&] { drafts::resolve(root(), c.arguments); }), kStale);
    EXPECT_EQ(drafts::read(root(), draft["id"])["status"], "pending");
  }
  EXPECT_EQ(project::list(root()).size(), 0u);
}

TEST_F(DraftsStore, ApplyStoresTheProjectOnce) {
  json draft = submit_lua("print(1)\n", "s");
  json applied = resolve(draft, "applied");
  EXPECT_EQ(applied["status"], "applied");
  json project_id = draft["project"]["id"];
  EXPECT_EQ(project::read_project(root(), project_id)["name"], "demo.lua");
  EXPECT_EQ(project::archive(root(), project_id), drafts::archive(root(), draft["id"]));
  EXPECT_EQ(drafts::read(root(), draft["id"]), applied);

  // Applying again answers the same record and stores nothing new: the
  // project directory is not replaced.
  auto stamp = fs::last_write_time(root() / project_id.get<std::string>() / "project.json");
  EXPECT_EQ(resolve(draft, "applied"), applied);
  EXPECT_EQ(fs::last_write_time(root() / project_id.get<std::string>() / "project.json"), stamp);
  EXPECT_EQ(project::list(root()).size(), 1u);

  EXPECT_EQ(error_of([&] { resolve(draft, "rejected"); }), kReviewed);
  json rejected = resolve(submit_lua("print(2)\n", "s"), "rejected");
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(project::list(root()).size(), 1u);
}

TEST_F(DraftsStore, GuardsOnIds) {
  drafts_test::TempDir empty;
  EXPECT_EQ(error_of([&] { drafts::archive(empty.path(), "0123456789ABCDEF0123456789abcdef"); }), "项目编号无效。");
  EXPECT_FALSE(fs::exists(empty.path() / "drafts.sqlite3"));
  for (const json& id : {json("0123456789abcdef0123456789abcde"), json(5), json()}) {
    EXPECT_EQ(error_of([&] { drafts::read(root(), id); }), "项目编号无效。");
  }
  const json unknown = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(error_of([&] { drafts::read(root(), unknown); }), "找不到此源码草稿。");
  EXPECT_EQ(error_of([&] { drafts::archive(root(), unknown); }), "找不到此源码草稿。");
  EXPECT_EQ(error_of([&] { drafts::resolve(root(), {{"id", unknown}, {"status", "applied"}}); }),
            "找不到此源码草稿。");
}

TEST_F(DraftsStore, DatabaseFailuresShowTheLibraryTextUnderTheMessage) {
  drafts::Database(root()).exec("DROP TABLE source_drafts");
  std::string error = error_of([&] { drafts::read(root(), "0123456789abcdef0123456789abcdef"); });
  EXPECT_EQ(error, "找不到此源码草稿。: no such table: source_drafts");
}

TEST_F(DraftsStore, ConcurrentReviewsOfOneDraft) {
  for (const char* other : {"applied", "rejected"}) {
    SCOPED_TRACE(other);
    json draft = submit_lua("print(1)\n", std::string("race ") + other);
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> threads;
    const std::string statuses[] = {"applied", other};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        try {
          outcomes[i] = resolve(draft, statuses[i])["status"];
        } catch (const common::Error& e) {
          outcomes[i] = e.joined();
        }
      });
    }
    for (auto& t : threads) t.join();
    std::string final_status = drafts::read(root(), draft["id"])["status"];
    if (std::string(other) == "applied") {
      EXPECT_EQ(outcomes, (std::vector<std::string>{"applied", "applied"}));
    } else {
      // One wins; the loser learns it was reviewed already.
      if (final_status == "applied") {
        EXPECT_EQ(outcomes, (std::vector<std::string>{"applied", kReviewed}));
      } else {
        EXPECT_EQ(outcomes, (std::vector<std::string>{kReviewed, "rejected"}));
      }
    }
  }
}

TEST_F(DraftsStore, IdenticalSubmissionsAtOnceMakeOneRow) {
  constexpr int kCount = 8;
  std::vector<json> records(kCount);
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kCount) std::this_thread::yield();
      records[i] = submit_lua("print(1)\n", "same");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows(), 1);
  for (const auto& record : records) EXPECT_EQ(record, records[0]);
}

}  // namespace
