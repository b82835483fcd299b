/*
 * Takes a directory out of use by renaming it, within the same root, to a random prefixed name,
 * from which it can be put back or deleted. Discarding renames first, so a deletion cut short
 * leaves its remains under the aside name, not under the id.
 */
#include "project/aside.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "project/parse.h"
#include "project/store.h"

namespace project {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 16;
// Far above any record the service writes; a larger file is no record.
constexpr std::size_t kRecordLimit = 16 * 1024 * 1024;

}  // namespace

fs::path set_aside(const fs::path& root, const std::string& id) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path aside = root / (std::string(kAsidePrefix) + common::random_alnum(6));
    int err = common::rename_no_replace(root / id, aside);
    if (err == 0) {
      try {
        common::sync_path(root);
      } catch (...) {
        // Tries to undo the rename, so that the caller who gets the exception still finds the
        // directory under its id.
        common::rename_no_replace(aside, root / id);
        throw;
      }
      return aside;
    }
    // Only a taken name is worth another draw; a missing source, say, fails at once.
    if (err != EEXIST && err != ENOTEMPTY) common::throw_system(err);
  }
  common::throw_system(EEXIST);
}

// When the sync throws, the directory is already back under its id.
void restore(const fs::path& aside, const fs::path& root, const std::string& id) {
  if (int err = common::rename_no_replace(aside, root / id)) common::throw_system(err);
  common::sync_path(root);
}

// The record goes first: a removal that stops halfway leaves a directory without one.
void remove_tree(const fs::path& dir) noexcept {
  ::unlink((dir / kRecordFile).c_str());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void discard(const fs::path& root, const std::string& id) noexcept {
  try {
    remove_tree(set_aside(root, id));
  } catch (...) {
    remove_tree(root / id);
  }
}

std::optional<std::string> record_id(const fs::path& dir) {
  try {
    auto bytes = common::read_regular_file(dir / kRecordFile, kRecordLimit);
    if (!bytes) return std::nullopt;
    return id(common::arg(parse_json(*bytes), "id"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace project
