#include "main/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/random.h"
#include "drafts/delete_applied.h"
#include "preview/remover.h"
#include "project/aside.h"
#include "project/store.h"
#include "wdx_acceptance/reports.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// `prefix` followed by exactly six ASCII letters or digits.
bool leftover_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A directory itself, not a link to one.
bool real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Hands the directories directly in `dir` named by one of `prefixes` to the
// remover.
void remove_named(const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool named = false;
    for (std::string_view prefix : prefixes) named = named || leftover_name(name, prefix);
    if (!named || !real_directory(*it)) continue;
    preview::remover().remove(it->path());
  }
}

// Removes the ".tmp" files an interrupted atomic write left directly in
// `dir` (never links or directories).
void remove_temp_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type;
    if (!leftover_name(it->path().filename().string(), ".tmp")) continue;
    if (it->symlink_status(type).type() == fs::file_type::regular) ::unlink(it->path().c_str());
  }
}

// A project set aside by a deletion that a crash cut short comes back
// while its applied drafts are still there (their deletion did not
// commit); otherwise it goes. One whose drafts cannot be read stays for
// the next start.
void settle_deletion(const fs::path& root, const fs::path& aside) {
  auto id = project::record_id(aside);
  bool back = false;
  if (id && !project::exists(root, *id)) {
    try {
      back = drafts::has_applied(root, *id);
    } catch (...) {
      return;
    }
  }
  if (!back) {
    preview::remover().remove(aside);
    return;
  }
  try {
    project::restore(aside, root, *id);
  } catch (...) {
  }
}

// The projects' own folders: the workspace's entries named by a project id.
void visit_projects(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    try {
      if (project::id(name) != name) continue;
    } catch (const common::Error&) {
      continue;
    }
    if (real_directory(*it)) visit(it->path());
  }
}

// flock, tried again when a signal interrupts it.
bool lock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

common::Fd hold_state(const fs::path& state, const std::function<void()>& alone) {
  common::Fd fd(::open((state / "instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  if (lock(fd.get(), LOCK_EX | LOCK_NB)) alone();
  // From exclusive, or after the other instance's clean-up: it then
  // holds the lock shared, as this one does from here on. The change from
  // exclusive is not atomic; a start that takes the lock in between finds
  // nothing of this instance yet, and this one waits for its clean-up.
  if (!lock(fd.get(), LOCK_SH)) fd.reset();
  return fd;
}

void remove_leftovers(const fs::path& state, const fs::path& root) {
  remove_named(root, {".tmp", "run-", preview::kTrashPrefix});
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (leftover_name(it->path().filename().string(), project::kAsidePrefix) && real_directory(*it)) {
      settle_deletion(root, it->path());
    }
  }
  visit_projects(root, remove_temp_files);
  remove_temp_files(root / wdx_acceptance::kReportsDir);
  ec.clear();
  for (fs::directory_iterator it(root / wdx_acceptance::kReportsDir, ec), end; !ec && it != end; it.increment(ec)) {
    // Task directories carry the request id in its canonical form.
    std::string name = it->path().filename().string();
    if (common::canonical_uuid(name) != name || !real_directory(*it)) continue;
    remove_named(it->path(), {".tmp", "run-", preview::kTrashPrefix});
  }
  remove_named(state, {"source-flash-"});
}

}  // namespace service
