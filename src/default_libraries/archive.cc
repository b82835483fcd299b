// Verification of a release archive: size and digest first, then the ZIP
// layout, entry by entry.
#include <zip.h>

#include <limits>
#include <memory>
#include <set>

#include "common/error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "default_libraries/release.h"

namespace default_libraries {
namespace {

// Folds A to Z alone, whatever the locale; bytes above 0x7F pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool name_char(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// The module file name of ^lib/([A-Za-z_][A-Za-z_0-9]{0,63}\.lua)$, or
// empty when `entry` does not match.
std::string_view module_file_name(std::string_view entry) {
  constexpr std::string_view kPrefix = "lib/";
  constexpr std::string_view kSuffix = ".lua";
  if (!entry.starts_with(kPrefix) || !entry.ends_with(kSuffix)) return {};
  auto file = entry.substr(kPrefix.size());
  // The prefix ends in a slash and the suffix starts with a dot, so they cannot overlap: `file`
  // keeps at least the four suffix characters and the subtraction cannot wrap.
  auto stem = file.substr(0, file.size() - kSuffix.size());
  if (stem.empty() || stem.size() > 64) return {};
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (!name_char(stem[i], i == 0)) return {};
  }
  return file;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void throw_zip(zip_error_t* error) {
  // The text belongs to `error`, so it is copied before zip_error_fini releases it.
  std::string message = zip_error_strerror(error);
  zip_error_fini(error);
  throw common::Error(message);
}

// Reads one entry whole and holds it to its declared size. With 10 declared the limit is 11: a
// longer entry stops at 11 bytes, a shorter one at the end of its data, and both fail the
// comparison. The size cap in modules runs first and so bounds `declared`.
std::string read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t declared) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) throw common::Error(zip_strerror(archive));
  std::string bytes;
  const std::uint64_t limit = declared + 1;  // one more shows a longer entry
  char buffer[65536];
  while (bytes.size() < limit) {
    auto want = std::min<std::uint64_t>(sizeof buffer, limit - bytes.size());
    zip_int64_t n = zip_fread(file.get(), buffer, want);
    if (n < 0) throw common::Error(zip_file_strerror(file.get()));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() != declared) throw common::Error("默认扩展库文件大小无效。");
  common::check_utf8(bytes);
  return bytes;
}

}  // namespace

Modules modules(std::string_view bytes, const Release& release) {
  // The cheap size test comes first, so a wrong length is refused without hashing.
  if (bytes.size() != release.size || common::sha256_hex(bytes) != release.sha256) {
    throw common::Error("默认扩展库大小或 SHA-256 校验失败。");
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads `bytes` in place, so it must stay valid
  // until `archive` is gone.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) throw_zip(&error);
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A failed open leaves the source to be freed here; after a successful one the archive owns
    // it.
    zip_source_free(source);
    throw_zip(&error);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw common::Error(zip_strerror(archive.get()));
  if (static_cast<std::uint64_t>(count) > kMaxEntries) {
    throw common::Error("默认扩展库文件过多。");
  }
  Modules out;
  std::set<std::string> seen;  // ASCII-lower-cased entry names
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &stat) != 0) {
      throw common::Error(zip_strerror(archive.get()));
    }
    std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // Saturates rather than wraps, since a huge declared size could otherwise bring the sum back
    // under the limit.
    total = declared > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + declared;
    if (total > kMaxUnpackedBytes) throw common::Error("默认扩展库解压后过大。");
    std::string_view name = (stat.valid & ZIP_STAT_NAME) ? stat.name : "";
    if (!seen.insert(ascii_lower(name)).second) {
      throw common::Error("默认扩展库包含重名文件。");
    }
    if (name == "lib/" || name == "lib/index.html" || name == "lib/explorer.html") continue;
    auto file = module_file_name(name);
    if (file.empty()) throw common::Error("默认扩展库文件路径无效。");
    out.emplace(std::string(file), read_entry(archive.get(), i, declared));
  }
  // Nothing is collected when the archive is empty or holds just the skipped entries.
  if (out.empty()) throw common::Error("默认扩展库缺少 Lua 模块。");
  return out;
}

}  // namespace default_libraries
