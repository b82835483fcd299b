/*
 * Runs drafts::delete_applied against a real SQLite file in a new temporary directory for each
 * test. The fixture creates the table through drafts::init, the tests insert rows, delete and
 * compare the ids that are left. Each helper opens its own connection, so it sees what is stored
 * in the file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/error.h"
#include "common/random.h"
#include "drafts/database.h"
#include "drafts/delete_applied.h"
#include "drafts/drafts.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProject[] = "0123456789abcdef0123456789abcdef";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210";

class DeleteApplied : public ::testing::Test {
 protected:
  DeleteApplied() : root_(fs::temp_directory_path() / ("qs-drafts-" + common::random_hex(6))) {
    fs::create_directories(root_);
    drafts::init(root_);
  }
  ~DeleteApplied() override {
    std::error_code ignored;
    // The error code overload keeps a failed cleanup from throwing out of a destructor.
    fs::remove_all(root_, ignored);
  }

  void add(const std::string& id, const std::string& status, const std::string& project_id) {
    drafts::Database db(root_);
    // Without a column list the values must follow the table's order: id, status, metadata,
    // bundle. They are spliced into the SQL, so arguments must not contain quotes.
    std::string sql = "INSERT INTO source_drafts VALUES ('" + id + "', '" + status +
                      "', '{\"id\":\"" + id + "\",\"project\":{\"id\":\"" + project_id +
                      "\",\"name\":\"n\"},\"revision\":\"r\",\"summary\":\"s\"}', x'504b')";
    db.exec(sql.c_str());
  }

  std::set<std::string> remaining() {
    drafts::Database db(root_);
    std::set<std::string> ids;
    // A lambda without captures converts to the C callback, so the set travels through the void
    // pointer.
    sqlite3_exec(
        db.handle(), "SELECT id FROM source_drafts",
        [](void* out, int, char** values, char**) {
          static_cast<std::set<std::string>*>(out)->insert(values[0]);
          return 0;
        },
        &ids, nullptr);
    return ids;
  }

  fs::path root_;
};

TEST_F(DeleteApplied, RemovesOnlyTheAppliedDraftsOfThatProject) {
  add("a1", "applied", kProject);
  add("a2", "applied", kProject);
  add("p1", "pending", kProject);
  add("r1", "rejected", kProject);
  add("o1", "applied", kOther);
  drafts::delete_applied(root_, kProject);
  EXPECT_EQ(remaining(), (std::set<std::string>{"o1", "p1", "r1"}));
  drafts::delete_applied(root_, kProject);  // nothing left to delete is no error
  EXPECT_EQ(remaining().size(), 3u);
}

TEST_F(DeleteApplied, TheIdIsBoundNotSpliced) {
  add("a1", "applied", kProject);
  // Spliced into the SQL, this id could make the condition true for a1. Bound, it is just a
  // project id that matches nothing.
  drafts::delete_applied(root_, "x' OR '1'='1");
  EXPECT_EQ(remaining(), std::set<std::string>{"a1"});
}

TEST_F(DeleteApplied, ReportsADatabaseWithoutTheTable) {
  fs::remove(root_ / "drafts.sqlite3");
  EXPECT_THROW(drafts::delete_applied(root_, kProject), common::Error);
}

}  // namespace
