#include "drafts/delete_applied.h"

#include <sqlite3.h>

#include <memory>

#include "common/error.h"
#include "drafts/database.h"

namespace drafts {

void delete_applied(const std::filesystem::path& root, std::string_view project_id) {
  Database db(root);
  auto fail = [&] { throw common::Error("源码草稿库操作失败。", std::vector<std::string>{db.last_error()}); };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(),
                         "DELETE FROM source_drafts WHERE status = 'applied' AND "
                         "json_extract(metadata, '$.project.id') = ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    fail();
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_bind_text(statement.get(), 1, project_id.data(), static_cast<int>(project_id.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(statement.get()) != SQLITE_DONE) {
    fail();
  }
}

}  // namespace drafts
