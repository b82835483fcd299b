#include "drafts/read.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace drafts {
namespace {

constexpr char kNotFound[] = "找不到此源码草稿。";

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* bytes = sqlite3_column_text(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

bool is_draft_id(const common::json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

common::json lookup(Database& db, const common::json& id) {
  if (!is_draft_id(id)) throw common::Error("项目编号无效。");
  const auto& text = id.get_ref<const std::string&>();
  auto failed = [&db] { return common::Error(kNotFound, std::vector<std::string>{db.last_error()}); };
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT status, metadata FROM source_drafts WHERE id = ?", -1, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw failed();
  }
  Statement statement(raw, sqlite3_finalize);
  if (sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    throw failed();
  }
  int rc = sqlite3_step(statement.get());
  // An empty result carries no database error worth showing.
  if (rc == SQLITE_DONE) throw common::Error(kNotFound);
  if (rc != SQLITE_ROW) throw failed();
  std::string status = column_text(statement.get(), 0);
  auto metadata = common::parse(column_text(statement.get(), 1));
  if (!metadata || !metadata->is_object()) {
    throw common::Error(kNotFound, std::vector<std::string>{"草稿元数据无效。"});
  }
  (*metadata)["status"] = status;
  return std::move(*metadata);
}

common::json read(const std::filesystem::path& root, const common::json& id) {
  Database db(root);
  return lookup(db, id);
}

}  // namespace drafts
