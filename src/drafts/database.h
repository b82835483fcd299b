// A connection to the drafts database, closed on destruction.
#pragma once

#include <filesystem>
#include <string>

struct sqlite3;

namespace drafts {

class Database {
 public:
  // Opens `root`/drafts.sqlite3 read-write, creating it when missing, with
  // a busy time-out so concurrent writers wait instead of failing.
  explicit Database(const std::filesystem::path& root);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs statements that take no parameters; throws common::Error.
  void exec(const char* sql);

  // The connection's last error text.
  std::string last_error() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace drafts
