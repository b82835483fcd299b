/*
 * Checks that drafts::init creates a usable table, can run again on the same directory, and throws
 * when the database file cannot be opened.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "common/error.h"
#include "common/random.h"
#include "drafts/database.h"
#include "drafts/drafts.h"

namespace {

namespace fs = std::filesystem;

TEST(DraftsInit, CreatesTheDatabaseAndTableAndIsRepeatable) {
  auto root = fs::temp_directory_path() / ("qs-drafts-" + common::random_hex(6));
  fs::create_directories(root);
  drafts::init(root);
  drafts::init(root);
  ASSERT_TRUE(fs::exists(root / "drafts.sqlite3"));
  drafts::Database db(root);
  db.exec("INSERT INTO source_drafts (id, status, metadata, bundle) VALUES ('a', 'pending', '{}', x'00')");
  // The id 'a' is already taken, so this insert must fail: ids are unique.
  EXPECT_THROW(db.exec("INSERT INTO source_drafts (id, status, metadata, bundle) VALUES ('a', 'x', '{}', x'')"),
               common::Error);
  fs::remove_all(root);
}

TEST(DraftsInit, UnopenableDatabaseIsAnError) {
  auto root = fs::temp_directory_path() / ("qs-drafts-" + common::random_hex(6));
  fs::create_directories(root / "drafts.sqlite3" / "child");  // a directory where the file belongs
  EXPECT_THROW(drafts::init(root), common::Error);
  // The root directory itself is missing here, and init reports that instead of creating it.
  EXPECT_THROW(drafts::init(root / "missing-dir"), common::Error);
  fs::remove_all(root);
}

}  // namespace
