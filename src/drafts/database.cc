#include "drafts/database.h"

#include <sqlite3.h>

#include "common/error.h"
#include "drafts/drafts.h"

namespace drafts {
namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

Database::Database(const std::filesystem::path& root) {
  auto path = (root / kDatabaseName).string();
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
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
    throw common::Error("源码草稿库操作失败。", std::vector<std::string>{reason});
  }
}

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

}  // namespace drafts
