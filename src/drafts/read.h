// Reading drafts: the record of one draft, on a connection of the
// caller's or on a connection of its own.
#pragma once

#include <filesystem>

#include "common/json.h"
#include "drafts/database.h"

namespace drafts {

// The draft record of `id` (the stored metadata with "status" from the
// row). `id` must be 32 lower-case hex characters ("项目编号无效。"); no
// row gives "找不到此源码草稿。", a database failure the same message over
// the library's text.
common::json lookup(Database& db, const common::json& id);

// lookup on a connection of its own.
common::json read(const std::filesystem::path& root, const common::json& id);

}  // namespace drafts
