#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "drafts/database.h"
#include "drafts/drafts.h"
#include "drafts/read.h"
#include "project/aside.h"
#include "project/store.h"

namespace drafts {
namespace {

using nlohmann::json;

constexpr const char* kStale = "草稿版本或审核结果无效，请重新打开草稿。";

// An immediate transaction: the write lock is taken at once, so nothing
// read inside can change before the update. Rolled back unless committed;
// an error of the rollback itself is ignored (the first error stands).
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!db_.in_transaction()) return;
    try {
      db_.exec("ROLLBACK");
    } catch (const common::Error&) {
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() { db_.exec("COMMIT"); }

 private:
  Database& db_;
};

std::string bundle_of(Database& db, const std::string& id) {
  Statement select(db, "SELECT bundle FROM source_drafts WHERE id = ?");
  select.bind_text(1, id);
  if (!select.step()) throw common::Error("找不到此源码草稿。");
  return select.blob(0);
}

}  // namespace

json resolve(const std::filesystem::path& root, const json& arguments) {
  Database db(root);
  Transaction transaction(db);
  json draft = lookup(db, common::arg(arguments, "id"));
  std::string id = project::id(common::arg(arguments, "id"));  // checked by lookup already
  std::string requested = common::text(common::arg(arguments, "status")).value_or("");
  // A missing revision is null and never equals the stored text.
  if (common::arg(draft, "revision") != common::arg(arguments, "revision")) throw common::Error(kStale);
  if (requested != "applied" && requested != "rejected") throw common::Error(kStale);
  if (draft["status"] == requested) return draft;  // rolled back: nothing changed
  if (draft["status"] != "pending") throw common::Error("此草稿已审核，请重新打开查看结果。");
  // A project this review stores goes again when the review fails after
  // it (a full disk at the commit); one that was there before stays.
  std::optional<std::string> stored;
  try {
    if (requested == "applied") {
      const json& record = common::arg(draft, "project");
      std::string project_id = project::id(common::arg(record, "id"));
      if (!project::exists(root, project_id)) stored = project_id;
      project::store(root, record, bundle_of(db, id));
    }
    Statement update(db, "UPDATE source_drafts SET status = ? WHERE id = ?");
    update.bind_text(1, requested);
    update.bind_text(2, id);
    update.step();
    transaction.commit();
  } catch (...) {
    if (stored) project::discard(root, *stored);
    throw;
  }
  draft["status"] = requested;
  return draft;
}

}  // namespace drafts
