// A connection to the drafts database and its prepared statements.
//
// Each call of the store opens its own connection and uses it on one
// thread only, so the library's per-connection mutex is off; writers in
// other connections (or processes) are serialised by the database file
// lock, waited for up to the busy time-out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace drafts {

inline constexpr int kBusyTimeoutMs = 10'000;

class Database {
 public:
  // Opens `root`/drafts.sqlite3 read-write, creating it when missing, with
  // URI file names enabled and the busy time-out above. Throws
  // common::Error with the library's reason.
  explicit Database(const std::filesystem::path& root);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs statements that take no parameters; throws common::Error with
  // the library's message.
  void exec(const char* sql);

  // The connection's last error text.
  std::string last_error() const;

  // True while a transaction is open on this connection.
  bool in_transaction() const;

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement with bound values, finalised on destruction.
// Failures throw common::Error with the library's message.
class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1; the bytes are copied.
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::string_view bytes);

  // Runs one step: true when a row is available, false when done.
  bool step();

  // Columns of the current row, numbered from 0.
  std::string text(int column) const;
  std::string blob(int column) const;

 private:
  [[noreturn]] void fail() const;

  Database& db_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace drafts
