// Start-up removal of the directories a crash of an earlier instance (kill
// -9, power loss) left behind, each by the exact name the service gives
// it: a prefix and six random letters or digits.
//
// Only for the instance that has bound the main port, before it serves: a
// start that gives way to a running instance must not remove that
// instance's live directories.
#pragma once

#include <filesystem>

namespace service {

// Removes directories (never links or files), ignoring errors (what stays
// is tried again at the next start):
// - in the workspace `root`: ".tmp" (an import) and "delete-" (a project
//   deletion), and "run-" (a preview's work directory);
// - in each acceptance task directory `root`/.wdx-acceptance/<uuid>: the
//   same ".tmp" of its project and "run-" of its simulator run;
// - in the `state` directory: "source-flash-" (a flash job's directory,
//   which holds the job's device file-transfer credential).
// Every other name is kept.
void remove_leftovers(const std::filesystem::path& state, const std::filesystem::path& root);

}  // namespace service
