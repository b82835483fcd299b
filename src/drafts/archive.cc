/*
 * Fetches one stored bundle by draft id over a connection that lives only for the call. A database
 * error and an absent row reach the caller under the same message.
 */
#include <optional>

#include "common/error.h"
#include "drafts/database.h"
#include "drafts/drafts.h"
#include "project/store.h"

namespace drafts {

std::string archive(const std::filesystem::path& root, const nlohmann::json& id) {
  // Checked first: a malformed id never touches (or creates) the database.
  std::string key = project::id(id);
  constexpr const char* kNotFound = "找不到此源码草稿。";
  // Stays unset when no row matches, which tells a missing draft from a zero-length bundle.
  std::optional<std::string> bundle;
  try {
    Database db(root);
    Statement select(db, "SELECT bundle FROM source_drafts WHERE id = ?");
    select.bind_text(1, key);
    if (select.step()) bundle = select.blob(0);
  } catch (const common::Error& e) {
    throw common::Error(kNotFound, e);
  }
  if (!bundle) throw common::Error(kNotFound);
  return std::move(*bundle);
}

}  // namespace drafts
