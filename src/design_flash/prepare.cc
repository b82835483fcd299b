// Preparing a designer flash artifact: the checked bundle, its libraries,
// the content-addressed id, the cache check, the image build in a
// temporary directory and the one rename that publishes the artifact.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/parallel.h"
#include "common/random.h"
#include "design_flash/design_flash.h"
#include "design_flash/internal.h"
#include "flash/flash.h"
#include "project/text.h"

namespace design_flash {
namespace {

namespace fs = std::filesystem;
using common::arg;
using nlohmann::json;

constexpr std::size_t kMaxProjectNameScalars = 180;
constexpr std::uint64_t kBuildSeconds = 90;

// Held only while a damaged stored artifact is replaced, never across a
// build.
std::mutex& repair_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A directory removed with everything in it unless dismissed.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  void dismiss() { path_.clear(); }

 private:
  fs::path path_;
};

// Moves the entry `path` (a directory or a link, never followed) aside to
// a fresh ".tmp" + 6 random characters name beside it; nullopt when it is
// already gone. Throws common::Error when it cannot be moved.
std::optional<fs::path> move_aside(const fs::path& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path aside = path.parent_path() / (".tmp" + common::random_alnum(6));
    int err = common::rename_no_replace(path, aside);
    if (err == 0) return aside;
    if (err == ENOENT) return std::nullopt;
    if (err != EEXIST) common::throw_system(err);
  }
  common::throw_system(EEXIST);
}

// Writes a new file (never one that exists).
void write_new(const fs::path& path, std::string_view bytes) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) common::throw_system(errno);
  common::write_all(fd.get(), bytes);
}

// What identifies the image: everything that goes into it.
struct Inputs {
  std::string cli_hash;
  json file_hashes = json::object();
  json library;  // the library record
  std::string project_name;
  std::uint64_t capacity = 0;
  std::vector<std::string> dependencies;
  std::vector<std::string> warnings;
};

json library_record(const std::optional<default_libraries::Snapshot>& snapshot, const json& manifest) {
  if (snapshot) {
    const auto& release = snapshot->release;
    return {{"id", release.version}, {"name", "Quelor 默认扩展库"}, {"sha256", release.sha256},
            {"version", release.version}};
  }
  const json& library = arg(manifest, "library");
  return {{"id", arg(library, "id")}, {"name", arg(library, "name")}, {"sha256", arg(library, "sha256")}};
}

std::string project_name(const json& design) {
  auto name = common::text(arg(design, "name")).value_or("未命名工程");
  return std::string(project::text::cut(name, kMaxProjectNameScalars));
}

json fingerprint(const internal::Bundle& bundle, const Inputs& in) {
  return {{"cli", in.cli_hash},
          {"files", in.file_hashes},
          {"firmware", arg(bundle.installed.facts, "sha256")},
          {"framework", arg(arg(bundle.design, "board"), "framework")},
          {"library", arg(in.library, "sha256")},
          {"luacDebug", 0},
          {"projectName", in.project_name}};
}

// Step 18: the tool builds script.bin from staging/.
void build_image(const flash::Flash& flash, const fs::path& staging, const fs::path& script,
                 const json& firmware, std::uint64_t capacity) {
  auto bit_width = common::non_negative_integer(arg(firmware, "luaBitWidth"));
  if (!bit_width) internal::fail("Lua 位宽无效。");
  std::vector<std::string> args = {"build",    "filesystem", "--src",           as_text(staging),
                                   "--output", as_text(script), "--bitw",      std::to_string(*bit_width),
                                   "--max-size-kb", std::to_string(capacity / 1024)};
  if (arg(firmware, "compileLua") == json(true)) {
    args.push_back("--luac");
    if (flash.supports_luac_debug({"build", "filesystem"})) {
      args.push_back("--luac-debug");
      args.push_back("0");
    }
  }
  try {
    flash.command(std::move(args), kBuildSeconds);
  } catch (const common::Error& e) {
    throw common::Error("工程打包失败（build filesystem）", e);
  }
}

json artifact_record(const std::string& id, const internal::Bundle& bundle, const Inputs& in,
                     const std::string& script) {
  const json& facts = bundle.installed.facts;
  json firmware = json::object();
  for (const char* key : {"baudRate", "id", "name", "sha256", "version"}) firmware[key] = arg(facts, key);
  return {{"artifactId", id},
          {"capacityBytes", in.capacity},
          {"dependencies", in.dependencies},
          {"fileCount", bundle.files.size()},
          {"fileHashes", in.file_hashes},
          {"firmware", std::move(firmware)},
          {"framework", arg(arg(bundle.design, "board"), "framework")},
          {"library", in.library},
          {"projectName", in.project_name},
          {"ready", true},
          {"scriptBytes", script.size()},
          {"scriptHash", hash(script)},
          {"warnings", in.warnings}};
}

// name -> digest of every file, hashed on a few threads.
json file_hashes(const std::map<std::string, std::string>& files) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(files.size());
  for (const auto& entry : files) entries.push_back(&entry);
  std::vector<std::string> digests(entries.size());
  std::vector<std::exception_ptr> errors(entries.size());
  common::parallel_for(entries.size(), [&](std::size_t i) {
    try {
      digests[i] = hash(entries[i]->second);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  json out = json::object();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    out[entries[i]->first] = std::move(digests[i]);
  }
  return out;
}

// The stored artifact's public form, or nullopt when `id` does not verify.
std::optional<json> stored(const flash::Flash& flash, const std::string& id) {
  try {
    return public_form(get(flash, id).record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Steps 21 and 22: publishes the built directory `temp` as `final`. A
// stored artifact that no longer verifies is derived data: it is moved
// aside and replaced, under the repair mutex.
json publish(const flash::Flash& flash, const std::string& id, Scratch& temp, const fs::path& final,
             const json& record) {
  int err = common::rename_no_replace(temp.path(), final);
  if (err == 0) {
    temp.dismiss();
    return public_form(record);
  }
  if (auto found = stored(flash, id)) return *found;
  std::lock_guard<std::mutex> lock(repair_mutex());
  if (auto found = stored(flash, id)) return *found;
  std::optional<Scratch> aside;
  try {
    if (auto moved = move_aside(final)) aside.emplace(*moved);
  } catch (const common::Error&) {
    // Left in place; the rename below reports it.
  }
  err = common::rename_no_replace(temp.path(), final);
  if (err == 0) {
    temp.dismiss();
    return public_form(record);
  }
  if (auto found = stored(flash, id)) return *found;
  throw common::Error(fmt::format("无法保存烧录产物，固件 {}", flash.installed_soc().image.string()),
                      {common::system_message(err)});
}

}  // namespace

json prepare(const flash::Flash& flash, const json& request) {
  internal::Bundle bundle = internal::read_bundle(flash, arg(request, "bundle"));
  json manifest = flash.manifest();
  Inputs in;
  in.cli_hash = common::file_sha256(flash.cli);
  std::optional<default_libraries::Snapshot> snapshot = flash.libraries->select(bundle.files);
  lua_libraries::Libraries libs = libraries(flash, bundle.files, manifest, arg(request, "includedModules"), snapshot);
  in.dependencies = std::move(libs.dependencies);
  in.warnings = std::move(libs.warnings);
  in.library = library_record(snapshot, manifest);
  in.file_hashes = file_hashes(bundle.files);
  in.project_name = project_name(bundle.design);
  auto capacity = common::non_negative_integer(arg(bundle.installed.facts, "capacityBytes"));
  if (!capacity) internal::fail("固件脚本分区容量无效。");
  in.capacity = *capacity;
  const std::string id = hash(common::dump(fingerprint(bundle, in)));
  if (auto found = stored(flash, id)) return *found;

  const fs::path dir = internal::artifacts_dir(flash.state_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) common::throw_system(ec.value());
  Scratch temp(common::make_unique_directory(dir, ".tmp"));
  const fs::path staging = temp.path() / "staging";
  fs::create_directory(staging, ec);
  if (ec) common::throw_system(ec.value());
  for (const auto& [name, bytes] : bundle.files) write_new(staging / name, bytes);

  const fs::path script_path = temp.path() / "script.bin";
  build_image(flash, staging, script_path, bundle.installed.facts, in.capacity);
  std::string script = common::read_file(script_path);
  if (script.empty() || script.size() > in.capacity) internal::fail("设备工程超出固件脚本分区容量。");
  json record = artifact_record(id, bundle, in, script);
  common::atomic_write(temp.path() / "artifact.json", common::dump(record));
  return publish(flash, id, temp, dir / id, record);
}

}  // namespace design_flash
