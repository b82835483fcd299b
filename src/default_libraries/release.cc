/*
 * Turns release JSON into a checked Release and back, and writes files for the cache. Parsing
 * replaces unusable fields with values that the checks then refuse. The strict version and digest
 * forms also matter because both become part of archive file names, and neither can contain a
 * slash.
 */
#include "default_libraries/release.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"

namespace default_libraries {
namespace {

constexpr const char* kInvalid = "默认扩展库清单无效。";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of min..max digits from the front of `rest`.
bool take_digits(std::string_view& rest, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  // The whole run is counted first, so "123" with a maximum of 2 fails instead of leaving "3"
  // behind; `rest` is unchanged on failure.
  if (n < min || n > max) return false;
  rest.remove_prefix(n);
  return true;
}

bool take(std::string_view& rest, char c) {
  if (rest.empty() || rest.front() != c) return false;
  rest.remove_prefix(1);
  return true;
}

// ^v[0-9]{4}\.[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,6}$ (the end is the end of
// the text: a trailing newline does not match).
bool valid_version(std::string_view v) {
  // Each step consumes its part in order: "v2024.3.15.1" shrinks to "2024.3.15.1", then ".3.15.1",
  // and must end empty.
  return take(v, 'v') && take_digits(v, 4, 4) && take(v, '.') && take_digits(v, 1, 2) &&
         take(v, '.') && take_digits(v, 1, 2) && take(v, '.') && take_digits(v, 1, 6) &&
         v.empty();
}

bool valid_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

Release Release::parse(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(e.what());
  }
  Release release;
  // A field that yields no value becomes "" or 0, which the checks below refuse, so it gets the
  // same error as a malformed one.
  release.version = common::text(common::arg(doc, "version")).value_or("");
  release.sha256 = common::text(common::arg(doc, "sha256")).value_or("");
  release.size = common::non_negative_integer(common::arg(doc, "size")).value_or(0);
  if (!valid_version(release.version) || !valid_digest(release.sha256) || release.size == 0 ||
      release.size > kMaxArchiveBytes) {
    throw common::Error(kInvalid);
  }
  return release;
}

std::string Release::record() const {
  return common::dump(nlohmann::json{{"sha256", sha256}, {"size", size}, {"version", version}});
}

void atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  // A bare "current.json" is refused here, while "cache/current.json" passes.
  if (path.parent_path().empty()) throw common::Error("无效的扩展库路径");
  common::atomic_write(path, bytes);
}

}  // namespace default_libraries
