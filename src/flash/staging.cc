/*
 * Writes the scripts of a flash job into its staging directory. stage_scripts flattens the
 * project, resolves libraries and writes the files; stage_credential adds the generated key file
 * to the same directory. Both go through write_new_file, whose refusal to overwrite is how a name
 * clash shows up, so the project's scripts belong there before the credential.
 */
#include "flash/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "flash/flash.h"
#include "flash/messages.h"
#include "lua_libraries/libraries.h"
#include "project/flatten.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kKradb = "kradb.lua";
constexpr std::string_view kUsbTransportLine = "local log = require(\"studio_usb_transport\").open()\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// O_EXCL makes open fail if the name exists, even as a symbolic link. The process umask may still
// clear bits of `mode`.
void write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) common::throw_system(errno);
  common::write_all(fd.get(), bytes);
}

StagedScripts stage_scripts(Flash& service, const project::Source& source, const json& port_record,
                            const fs::path& staging) {
  project::FlatFiles flat = project::flatten(source.files);
  auto snapshot = service.libraries->select(flat);
  auto added = lua_libraries::resolve_libraries(flat, json::array(), nullptr, false, snapshot,
                                                lua_libraries::directory_reader(service.cli_resources / "libs"));
  StagedScripts staged;
  if (!added.dependencies.empty()) {
    staged.libraries = json{{"modules", added.dependencies},
                            {"version", snapshot ? snapshot->release.version : std::string(messages::kBundledLibraries)}};
  }
  staged.usb_transport = source.files.contains("studio_usb_transport.lua") &&
                         common::arg(port_record, "nativeUsbRole").is_string();
  // Checked before the first write, so this error leaves no script files behind in `staging`.
  if (staged.usb_transport && !flat.contains(std::string(kKradb))) {
    throw common::Error(std::string(messages::kUsbTransportNeedsKradb));
  }
  for (const auto& [name, bytes] : flat) {
    if (staged.usb_transport && name == kKradb) {
      std::string_view own = bytes;
      // Lua accepts a byte order mark only at the start of a file, so it is removed before the
      // transport line is put in front.
      if (own.starts_with(kByteOrderMark)) own.remove_prefix(kByteOrderMark.size());
      write_new_file(staging / name, std::string(kUsbTransportLine) + std::string(own), 0644);
    } else {
      write_new_file(staging / name, bytes, 0644);
    }
  }
  return staged;
}

std::string stage_credential(const fs::path& staging) {
  std::string credential = common::uuid_v4_plain() + common::uuid_v4_plain();
  try {
    write_new_file(staging / kStorageKeyFile, "return \"" + credential + "\"\n", 0600);
  } catch (const common::Error&) {
    std::error_code ec;
    // The file's presence after a failed write selects the kOwnStorageKey message; otherwise the
    // original error is rethrown. The error_code overload keeps exists from throwing inside the
    // handler.
    if (fs::exists(staging / kStorageKeyFile, ec)) throw common::Error(std::string(messages::kOwnStorageKey));
    throw;
  }
  return credential;
}

}  // namespace flash
