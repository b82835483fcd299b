// Reading one draft record: the stored metadata object with "status" taken
// from its row.
//
// `lookup` runs on a connection the caller owns (one thread at a time);
// `read` opens its own, so it may be called from any thread.
#pragma once

#include <filesystem>

#include "common/json.h"
#include "drafts/database.h"

namespace drafts {

// True for a JSON string of exactly 32 characters of 0-9 and a-f.
bool is_draft_id(const common::json& id);

// The draft `id` on `db`. An id that is not a draft id: "项目编号无效。";
// no row: "找不到此源码草稿。"; a failed select: that message over the
// database's text.
common::json lookup(Database& db, const common::json& id);

// Opens the database of `root` and looks the draft up.
common::json read(const std::filesystem::path& root, const common::json& id);

}  // namespace drafts
