// Loading a stored flash artifact and proving it unchanged since it was
// prepared, and the small helpers around artifact records.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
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

// name -> digest of every entry of `staging`, each a regular file (links
// are not followed).
json staged_digests(const fs::path& staging) {
  json out = json::object();
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) common::throw_system(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) common::throw_system(ec.value());
    if (!fs::is_regular_file(status)) internal::fail("烧录产物含非普通文件。");
    std::string name = it->path().filename().string();
    if (common::invalid_utf8_at(name)) internal::fail("无效文件名。");
    out[name] = hash(common::read_file(it->path()));
  }
  if (ec) common::throw_system(ec.value());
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
  const json& script_hash = arg(*record, "scriptHash");
  if (!script_hash.is_string() || script_hash != hash(common::read_file(dir / "script.bin"))) {
    internal::fail(kChanged);
  }
  flash::Flash::InstalledSoc installed = flash.installed_soc();
  if (arg(arg(*record, "firmware"), "sha256") != arg(installed.facts, "sha256")) {
    internal::fail("底层固件已变化，请重新准备工程。");
  }
  if (staged_digests(dir / "staging") != arg(*record, "fileHashes")) {
    internal::fail("烧录文件已变动，请重新准备工程。");
  }
  return {std::move(*record), dir};
}

}  // namespace design_flash
