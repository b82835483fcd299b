// Removal of the drafts that were applied to a project, when that project
// is deleted from the workspace.
//
// Opens its own connection; SQLite serialises writers. Called by project
// deletion while it holds the workspace write lock, after the project
// directory has left the workspace.
#pragma once

#include <filesystem>
#include <string_view>

namespace drafts {

// Deletes every draft with status "applied" whose stored project id
// (metadata "$.project.id") is `project_id`; pending and rejected drafts
// stay. Throws common::Error when the database cannot be opened or the
// statement fails.
void delete_applied(const std::filesystem::path& root, std::string_view project_id);

}  // namespace drafts
