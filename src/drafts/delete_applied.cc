#include "drafts/delete_applied.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "drafts/database.h"

namespace drafts {
namespace {

constexpr const char* kWhere =
    " FROM source_drafts WHERE status = 'applied' AND json_extract(metadata, '$.project.id') = ?";

// Runs `sql` (a statement on the applied drafts of `project_id`) to its
// first row or its end; true when it gave a row.
bool run(Database& db, const std::string& sql, std::string_view project_id) {
  auto fail = [&] { throw common::Error("源码草稿库操作失败。", std::vector<std::string>{db.last_error()}); };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail();
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_bind_text(statement.get(), 1, project_id.data(), static_cast<int>(project_id.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fail();
  }
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail();
  return rc == SQLITE_ROW;
}

bool has_applied(Database& db, std::string_view project_id) {
  return run(db, std::string("SELECT 1") + kWhere + " LIMIT 1", project_id);
}

}  // namespace

bool has_applied(const std::filesystem::path& root, std::string_view project_id) {
  Database db(root);
  return has_applied(db, project_id);
}

void delete_applied(const std::filesystem::path& root, std::string_view project_id) {
  Database db(root);
  // A delete that matches nothing still takes the write lock; a project
  // without applied drafts leaves the database untouched.
  if (!has_applied(db, project_id)) return;
  run(db, std::string("DELETE") + kWhere, project_id);
}

}  // namespace drafts
