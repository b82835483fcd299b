// Start-up removal of the directories a crash of an earlier instance (kill
// -9, power loss) left behind, each by the exact name the service gives
// it: a prefix and six random letters or digits.
//
// Only for the instance that has bound the main port, listed before it
// serves, and only when no other instance uses the state directory: a
// start that gives way to a running instance, or runs beside one on
// another port, must not remove that instance's live directories.
#pragma once

#include <filesystem>
#include <functional>

#include "common/files.h"

namespace service {

// Takes the state directory's instance lock (a flock on
// `state`/instance.lock) and holds it shared for as long as the returned
// descriptor lives, so that later instances see this one. When no other
// instance holds it, `alone` runs first, with the lock held exclusively;
// otherwise it does not run, and nothing is said. A lock file that cannot
// be opened counts as another instance.
common::Fd hold_state(const std::filesystem::path& state, const std::function<void()>& alone);

// Lists the leftover directories (never links) now and hands them to the
// process's remover (preview/remover.h), which removes them in the
// background: listed under the exclusive lock, so that only what an
// earlier instance left goes, and removed while this one serves. Errors
// are ignored (what stays is tried again at the next start):
// - in the workspace `root`: ".tmp" (an import), "run-" (a preview's work
//   directory) and "trash-" (an ended one's, on its way out);
// - "delete-" in `root`, a project a deletion set aside: put back when the
//   drafts database still holds applied drafts of it and its place is free
//   (the deletion never committed), removed otherwise;
// - in each acceptance task directory `root`/.wdx-acceptance/<uuid>: the
//   same ".tmp" of its project and "run-" and "trash-" of its simulator
//   run;
// - in the `state` directory: "source-flash-" (a flash job's directory,
//   which holds the job's device file-transfer credential).
// The ".tmp" files of an interrupted atomic write are unlinked at once in
// each project folder and in `root`/.wdx-acceptance. Every other name is
// kept.
void remove_leftovers(const std::filesystem::path& state, const std::filesystem::path& root);

}  // namespace service
