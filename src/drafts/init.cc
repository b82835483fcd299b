/*
 * Creates the drafts table if it is absent; repeated runs leave existing rows alone.
 */
#include "drafts/database.h"
#include "drafts/drafts.h"

namespace drafts {

void init(const std::filesystem::path& root) {
  Database db(root);
  db.exec(
      "CREATE TABLE IF NOT EXISTS source_drafts (id TEXT PRIMARY KEY, status TEXT NOT NULL, "
      "metadata TEXT NOT NULL, bundle BLOB NOT NULL)");
}

}  // namespace drafts
