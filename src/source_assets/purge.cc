#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "common/error.h"
#include "common/text.h"
#include "project/parse.h"
#include "source_assets/internal.h"

namespace source_assets {
namespace {

namespace fs = std::filesystem;
using common::json;
using Clock = std::chrono::system_clock;

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kMinNameBytes = 5;

// Hex of either case: files named by hand or by an older version are still
// recognised as ours.
bool is_any_case_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Calls `visit` with every name in `dir` but "." and ".."; listing errors
// throw.
template <class Visit>
void for_each_name(const fs::path& dir, Visit visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) common::throw_system(errno);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) common::throw_system(errno);
      return;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
}

// Every "sha256" text of every project's resources.json. One unreadable
// manifest stops the purge: deleting on a partial view could take blobs
// that project still needs.
std::set<std::string> referenced_digests(const fs::path& root) {
  std::set<std::string> digests;
  for_each_name(root, [&](const std::string& name) {
    fs::path entry = root / name;
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    auto bytes = detail::read_if_present(entry / kManifestFile);
    if (!bytes) return;
    json resources = project::parse_json(*bytes);
    if (!resources.is_object()) throw common::Error("资源清单格式无效。");
    for (const auto& [key, value] : resources.items()) {
      if (auto digest = common::text(common::arg(value, "sha256"))) digests.insert(*digest);
    }
  });
  return digests;
}

Clock::time_point modified(const struct stat& st) {
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

}  // namespace

void purge(const fs::path& root, Clock::time_point now) {
  fs::path dir = detail::cache_dir(root);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::set<std::string> referenced = referenced_digests(root);

  for_each_name(dir, [&](const std::string& name) {
    std::string text = common::lossy_utf8(name);
    if (text.size() < kMinNameBytes) return;
    std::string_view stem = text;
    std::chrono::seconds max_age = kBlobMaxAge;
    if (stem.ends_with(kPartSuffix)) {
      stem.remove_suffix(kPartSuffix.size());
      max_age = kPartialMaxAge;
    }
    if (!is_any_case_digest(stem) || referenced.contains(std::string(stem))) return;
    fs::path file = dir / name;
    struct stat file_st;
    if (::lstat(file.c_str(), &file_st) != 0) common::throw_system(errno);
    if (!S_ISREG(file_st.st_mode)) return;
    auto changed = modified(file_st);
    // A modification time in the future keeps the file.
    if (changed > now || now - changed < max_age) return;
    if (::unlink(file.c_str()) != 0 && errno != EACCES && errno != EPERM) common::throw_system(errno);
  });
}

}  // namespace source_assets
