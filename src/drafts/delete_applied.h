// The drafts that were applied to a project, when that project is deleted
// from the workspace.
//
// Each call opens its own connection; SQLite serialises writers. Called by
// project deletion while it holds the workspace write lock, after the
// project directory has been set aside, and by the start-up that settles
// a deletion a crash cut short.
#pragma once

#include <filesystem>
#include <string_view>

namespace drafts {

// Whether a draft with status "applied" names `project_id` as its stored
// project (metadata "$.project.id"). Reads only.
bool has_applied(const std::filesystem::path& root, std::string_view project_id);

// Deletes every such draft, in one statement; pending and rejected drafts
// stay. With none there, the database is not written. Throws
// common::Error "源码草稿库操作失败。" with the library's reason (a full
// disk: "database or disk is full") when the database cannot be opened or
// the statement fails; nothing is deleted then.
void delete_applied(const std::filesystem::path& root, std::string_view project_id);

}  // namespace drafts
