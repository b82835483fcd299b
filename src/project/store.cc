/*
 * Keeps each project as a directory named by its id and turns such directories back into records
 * and archive bytes. Storing fills a temporary directory, flushes it and renames it into place,
 * then reads the result back, so the reply describes what is on disk. Every lookup goes through
 * the id check and then the directory check before a file inside is opened. Listing uses the same
 * path and drops whatever fails it.
 */
#include "project/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "common/direct_write.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "project/parse.h"

namespace project {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kBadDirectory[] = "工程目录无效。";
constexpr int kTempAttempts = 16;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A new, empty ".tmp" + 6 random characters directory in `root`.
fs::path make_temp_directory(const fs::path& root) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    fs::path temp = root / (".tmp" + common::random_alnum(6));
    if (::mkdir(temp.c_str(), 0755) == 0) return temp;
    // Only a name collision is worth another random name; any other failure, such as a missing
    // root, is reported at once.
    if (errno != EEXIST) common::throw_system(errno);
  }
  common::throw_system(EEXIST);
}

// Creates `path`, which must not exist yet, and returns once its bytes are flushed. `write_direct`
// reports how many leading bytes it wrote, and the descriptor here writes the rest: with 8192 of
// 10000 bytes done, the last 1808 go through `write_all`.
void write_synced(const fs::path& path, std::string_view bytes) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) common::throw_system(errno);
  common::DirectWrite direct = common::write_direct(path, 0, bytes);
  if (direct.error != 0) common::throw_system(direct.error);
  // `write_direct` was given the path, not this descriptor, whose offset is therefore still 0.
  // Without the seek the tail would overwrite the start of the file.
  if (::lseek(fd.get(), static_cast<off_t>(direct.written), SEEK_SET) < 0) common::throw_system(errno);
  common::write_all(fd.get(), bytes.substr(direct.written));
  if (::fsync(fd.get()) != 0) common::throw_system(errno);
}

// The error_code overload keeps a failed cleanup from replacing the error that the caller is about
// to report.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Writes a new project directory root/name; an existing one written by a
// concurrent store is accepted.
void write_project(const fs::path& root, const std::string& name, const json& record, std::string_view archive) {
  fs::path temp = make_temp_directory(root);
  try {
    // Everything reaches the disk before the rename publishes it: a torn
    // project would otherwise count as stored forever.
    write_synced(temp / kArchiveFile, archive);
    write_synced(temp / kRecordFile, common::dump(record));
    // Syncing the files covers their contents; the directory is synced as well so that their names
    // are on disk before the rename.
    common::sync_path(temp);
  } catch (...) {
    remove_quietly(temp);
    throw;
  }
  // When the rename fails, a valid project already at the target counts as success. If `project`
  // refuses what is there, the rename's own error is thrown, not that of the check.
  if (int err = common::rename_no_replace(temp, root / name)) {
    remove_quietly(temp);
    try {
      project(root, json(name));
    } catch (...) {
      common::throw_system(err);
    }
    return;
  }
  // The rename changed the root directory, so the root is flushed too before the project is
  // reported as stored.
  common::sync_path(root);
}

std::optional<std::uint64_t> updated_of(const json& record) {
  return common::non_negative_integer(common::arg(record, "updated"));
}

}  // namespace

// The text becomes a directory name under the root, so the check also rules out separators, "..",
// and the ".tmp" names of unfinished writes. Upper-case digits are refused, which leaves each id
// one spelling.
std::string id(const json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() == 32 && std::all_of(text.begin(), text.end(), lower_hex)) return text;
  }
  throw common::Error("项目编号无效。");
}

fs::path project(const fs::path& root, const json& id_value) {
  fs::path path = root / id(id_value);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw common::Error("找不到此源码项目。", std::vector<std::string>{ec.message()});
  // A link in place of the directory resolves elsewhere and is refused.
  if (canonical != path) throw common::Error(kBadDirectory);
  struct stat st;
  if (::stat((canonical / kRecordFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw common::Error(kBadDirectory);
  }
  return canonical;
}

json read_project(const fs::path& root, const json& id_value) {
  fs::path file = project(root, id_value) / kRecordFile;
  json record = parse_json(common::read_file(file));
  // Comparing the ids catches a directory that was copied or renamed to another valid id.
  if (!record.is_object() || common::arg(record, "id") != id_value) throw common::Error("项目清单格式无效。");
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) common::throw_system(errno);
  // This replaces any "updated" value in the file, but only in the returned record.
  record["updated"] = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return record;
}

// `lstat` does not follow links, so even a dangling link counts as present. `store` then writes
// nothing, and `read_project` refuses the link.
bool exists(const fs::path& root, const std::string& id) {
  struct stat st;
  return ::lstat((root / id).c_str(), &st) == 0;
}

json store(const fs::path& root, const json& record, std::string_view archive) {
  std::string name = id(common::arg(record, "id"));
  if (!exists(root, name)) write_project(root, name, record, archive);
  // If the id was already present, the `archive` and `record` passed in were not written, and the
  // reply comes from the earlier project.
  json stored = read_project(root, json(name));
  const json& board = common::arg(record, "board");
  if (!board.is_null()) stored["board"] = board;
  return stored;
}

json list(const fs::path& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) common::throw_system(errno);
  std::vector<json> records;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) common::throw_system(errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    try {
      json record = read_project(root, json(name));
      record.erase("files");
      records.push_back(std::move(record));
    } catch (...) {
      // Stray files, temporary directories, foreign or damaged projects.
    }
  }
  // Records without a usable time sort last: 100, none, 200 becomes 200, 100, none. Two without
  // one compare as equal, as a strict ordering requires.
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    auto x = updated_of(a);
    auto y = updated_of(b);
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();
  });
  json out = json::array();
  for (json& r : records) out.push_back(std::move(r));
  return out;
}

std::string archive(const fs::path& root, const json& id_value) {
  fs::path file = project(root, id_value) / kArchiveFile;
  common::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) common::throw_system(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) common::throw_system(errno);
  constexpr char kTooLarge[] = "工程包超过 64 MiB。";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes) throw common::Error(kTooLarge);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, so it grows to leave room for a read that
    // returns 0. A 1000-byte file fills the buffer, which grows to 66536 bytes; the next read
    // returns 0 and the result is cut back to 1000.
    if (got == out.size()) {
      if (out.size() > kMaxArchiveBytes) throw common::Error(kTooLarge);  // grew while read
      out.resize(out.size() + 65536);
    }
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_system(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The last growth step can reach past the limit, so the bytes actually read are checked once
  // more.
  if (got > kMaxArchiveBytes) throw common::Error(kTooLarge);
  out.resize(got);
  return out;
}

}  // namespace project
