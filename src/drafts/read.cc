/*
 * Builds a draft's record from its database row: the metadata text is parsed and the row's status
 * set on it, on the caller's connection or a fresh one.
 */
#include "drafts/read.h"

#include "common/error.h"
#include "common/json.h"
#include "project/store.h"

namespace drafts {

namespace {

constexpr const char* kNotFound = "找不到此源码草稿。";

}  // namespace

common::json lookup(Database& db, const common::json& id) {
  // Checked ahead of the try, so a malformed id keeps its own error and isn't reported as a
  // missing draft.
  std::string key = project::id(id);
  bool found = false;
  std::string status;
  std::string metadata;
  try {
    Statement select(db, "SELECT status, metadata FROM source_drafts WHERE id = ?");
    select.bind_text(1, key);
    if ((found = select.step())) {
      status = select.text(0);
      metadata = select.text(1);
    }
  } catch (const common::Error& e) {
    throw common::Error(kNotFound, e);
  }
  // No row is no database error: the message stands alone.
  if (!found) throw common::Error(kNotFound);
  // resolve updates just the status column, so that column, not this text, tells the draft's
  // state.
  auto record = common::parse(metadata);
  if (!record || !record->is_object()) throw common::Error(kNotFound, {"草稿元数据无效。"});
  (*record)["status"] = status;
  return *record;
}

common::json read(const std::filesystem::path& root, const common::json& id) {
  Database db(root);
  return lookup(db, id);
}

}  // namespace drafts
