/*
 * Wraps SQLite so that failed opens, prepares, binds and steps become common::Error, and handles
 * are released by destructors. A Statement keeps a reference to its Database for the error text,
 * so it must be destroyed before the connection. Values are bound first, then step() runs, and
 * columns are read only after it has returned true.
 */
#include "drafts/database.h"

#include <sqlite3.h>

#include "common/error.h"
#include "drafts/drafts.h"

namespace drafts {

Database::Database(const std::filesystem::path& root) {
  auto path = (root / kDatabaseName).string();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // SQLite can hand back a handle even when opening fails. The reason is copied before the close,
  // and the close happens here because a throwing constructor never reaches the destructor.
  if (rc != SQLITE_OK) {
    std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw common::Error("无法打开源码草稿库。", std::vector<std::string>{reason});
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : last_error();
    sqlite3_free(message);
    throw common::Error(reason);
  }
}

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::Statement(Database& db, const char* sql) : db_(db) {
  // A failed prepare leaves the statement null, so throwing from the constructor leaks nothing.
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    fail();
  }
}

void Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: give it a valid pointer.
  const void* data = bytes.empty() ? static_cast<const void*>("") : bytes.data();
  if (sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
}

bool Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code throws, including SQLITE_BUSY once the busy time-out has run out.
  fail();
}

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  // Asked after the text pointer, since that call may convert the value and change its length.
  int size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

std::string Statement::blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; both come back as an
  // empty string.
  return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

void Statement::fail() const { throw common::Error(db_.last_error()); }

}  // namespace drafts
