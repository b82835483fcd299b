// The store of AI-submitted source drafts: `drafts.sqlite3` in the
// workspace root. SQLite does its own locking; every call opens its own
// connection, so the functions may be called from any thread.
#pragma once

#include <filesystem>

namespace drafts {

inline constexpr const char* kDatabaseName = "drafts.sqlite3";

// Opens (creating when missing) the database in `root` and creates the
// drafts table. Throws common::Error when either fails.
void init(const std::filesystem::path& root);

}  // namespace drafts
