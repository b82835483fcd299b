// Loading a stored flash artifact and proving it unchanged since it was
// prepared, and the small helpers around artifact records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/parallel.h"
#include "common/sha256.h"
#include "common/text.h"
#include "design_flash/design_flash.h"
#include "design_flash/internal.h"
#include "flash/flash.h"

namespace design_flash {

namespace fs = std::filesystem;
using common::arg;
using nlohmann::json;

namespace internal {

fs::path artifacts_dir(const fs::path& state_dir) { return state_dir / "flash-artifacts"; }

bool fits_firmware(const json& profile, const json& firmware) {
  return arg(profile, "firmwareId") == arg(firmware, "id") && arg(profile, "protocol") == arg(firmware, "platform") &&
         arg(profile, "downloadBaudRate") == arg(firmware, "baudRate");
}

void fail(std::string_view message) { throw common::Error(std::string(message)); }

fs::path canonical(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) common::throw_system(ec.value());
  return out;
}

}  // namespace internal

namespace {

constexpr std::string_view kChanged = "烧录产物已变动，请重新准备工程。";

bool is_artifact_id(const json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A file's digest text, or what reading it threw.
struct Digest {
  std::string text;
  std::exception_ptr error;
  const std::string& value() const {
    if (error) std::rethrow_exception(error);
    return text;
  }
};

// Hashed as it is read, in pieces: an artifact is tens of MiB, and none of
// it is needed once hashed. Errors as common::read_file's.
std::string file_digest(const fs::path& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) common::throw_system(errno);
  common::Sha256 digest;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::throw_system(errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return digest.hex_digest();
}

Digest digest_of(const fs::path& path) {
  try {
    return {file_digest(path), nullptr};
  } catch (...) {
    return {std::string(), std::current_exception()};
  }
}

// One entry of staging/ as listed (links are not followed): whether it is
// a regular file, or the error of finding out; then its digest.
struct Staged {
  fs::path path;
  bool regular = false;
  std::exception_ptr error;
  Digest digest;
};

// The entries of `staging` in listing order; a failure to go on listing
// is kept in `error` and counts after the entries listed before it.
struct Listing {
  std::vector<Staged> entries;
  std::exception_ptr error;
};

Listing list_staging(const fs::path& staging) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    Staged entry{it->path()};
    fs::file_status status = it->symlink_status(ec);
    if (ec) {
      entry.error = std::make_exception_ptr(common::Error(common::system_message(ec.value())));
      out.entries.push_back(std::move(entry));
      return out;
    }
    entry.regular = fs::is_regular_file(status);
    out.entries.push_back(std::move(entry));
  }
  if (ec) out.error = std::make_exception_ptr(common::Error(common::system_message(ec.value())));
  return out;
}

// name -> digest of every staged entry, checked in listing order: each a
// regular file with a UTF-8 name.
json staged_digests(const Listing& listing) {
  json out = json::object();
  for (const Staged& entry : listing.entries) {
    if (entry.error) std::rethrow_exception(entry.error);
    if (!entry.regular) internal::fail("烧录产物含非普通文件。");
    std::string name = entry.path.filename().string();
    if (common::invalid_utf8_at(name)) internal::fail("无效文件名。");
    out[name] = entry.digest.value();
  }
  if (listing.error) std::rethrow_exception(listing.error);
  return out;
}

}  // namespace

std::string hash(std::string_view bytes) { return common::sha256_hex(bytes); }

json public_form(const json& record) {
  if (!record.is_object()) return record;
  json out = record;
  out.erase("scriptHash");
  out.erase("fileHashes");
  return out;
}

std::string as_text(const fs::path& path) {
  const std::string& text = path.native();
  if (common::invalid_utf8_at(text)) internal::fail("烧录文件路径无效。");
  return text;
}

Artifact get(const flash::Flash& flash, const json& id) {
  if (!is_artifact_id(id)) internal::fail("烧录产物编号无效。");
  const fs::path joined = internal::canonical(internal::artifacts_dir(flash.state_dir)) / id.get<std::string>();
  const fs::path dir = internal::canonical(joined);
  if (!std::equal(dir.begin(), dir.end(), joined.begin(), joined.end())) internal::fail("烧录产物目录无效。");

  auto record = common::parse(common::read_file(dir / "artifact.json"));
  if (!record) internal::fail("artifact.json 不是有效的 JSON。");
  if (arg(*record, "artifactId") != id) internal::fail(kChanged);

  // script.bin and every staged file are read and hashed at once on a few
  // threads; the checks below take the outcomes in their own order, so the
  // first failing check still decides the answer.
  Digest script;
  Listing staged = list_staging(dir / "staging");
  common::parallel_for(staged.entries.size() + 1, [&](std::size_t i) {
    if (i == 0) {
      script = digest_of(dir / "script.bin");
      return;
    }
    Staged& entry = staged.entries[i - 1];
    if (entry.regular && !entry.error) entry.digest = digest_of(entry.path);
  });

  const json& script_hash = arg(*record, "scriptHash");
  if (!script_hash.is_string() || script_hash != script.value()) internal::fail(kChanged);
  flash::Flash::InstalledSoc installed = flash.installed_soc();
  if (arg(arg(*record, "firmware"), "sha256") != arg(installed.facts, "sha256")) {
    internal::fail("底层固件已变化，请重新准备工程。");
  }
  if (staged_digests(staged) != arg(*record, "fileHashes")) {
    internal::fail("烧录文件已变动，请重新准备工程。");
  }
  return {std::move(*record), dir};
}

}  // namespace design_flash
