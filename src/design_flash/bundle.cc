// Reading a design bundle: the ZIP archive's limits and entries, the
// design document against the built-in profile of its board and the
// installed firmware, and the flash manifest with the files it lists.
#include <set>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/regex.h"
#include "design_flash/internal.h"
#include "project/import.h"
#include "project/path.h"
#include "project/text.h"
#include "project/zip_reader.h"

namespace design_flash::internal {
namespace {

using common::arg;
using nlohmann::json;

constexpr std::size_t kMaxBundleBytes = 35'651'584;
constexpr std::uint64_t kMaxEntries = 4'096;
constexpr std::uint64_t kMaxDeclaredBytes = 67'108'864;
constexpr std::uint64_t kMaxDesignBytes = 33'554'432;
constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
constexpr std::uint64_t kMaxFileBytes = 67'108'864;

constexpr std::string_view kLimits = "工程包解压后超过大小或文件数限制。";
constexpr std::string_view kBadEntry = "工程包包含重名文件、链接或加密文件。";
constexpr std::string_view kNotConfigured = "当前型号、框架或屏幕尺寸未配置在线烧录。";
constexpr std::string_view kBadPath = "烧录清单路径无效。";
constexpr std::string_view kBadTarget = "烧录清单目标路径无效或文件名重复。";

bool holds(const json& list, const json& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}

// Step 2: the archive's limits, then each entry; answers every stored name.
std::set<std::string> check_entries(const project::ZipReader& zip) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) total += zip.entry(i).size;
  if (zip.entry_count() > kMaxEntries || zip.any_data_descriptor() || total > kMaxDeclaredBytes) fail(kLimits);
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    project::ZipReader::Entry entry = zip.entry(i);
    if (entry.encrypted || entry.symlink || !names.insert(entry.raw_name).second) fail(kBadEntry);
    zip.check_opens(i);
  }
  return names;
}

std::string read_entry(const project::ZipReader& zip, const std::string& name, std::uint64_t limit) {
  return zip.read(zip.find(name), limit);
}

json read_json(const project::ZipReader& zip, const std::string& name, std::uint64_t limit) {
  auto value = common::parse(read_entry(zip, name, limit));
  if (!value) throw common::Error(fmt::format("{} 不是有效的 JSON。", name));
  return *value;
}

// Step 4: the built-in profile of the design's board, which must offer
// its screen and framework.
const json& board_profile(const flash::Flash& flash, const json& design) {
  const json& board = arg(design, "board");
  const json& id = arg(board, "id");
  if (!id.is_string()) fail("项目型号无效。");
  const json& profile = arg(arg(flash.profiles, "profiles"), id.get<std::string>());
  const json& frameworks = arg(profile, "frameworks");
  if (!profile.is_object() || arg(design, "screen") != arg(profile, "screen") || frameworks.empty() ||
      !holds(frameworks, arg(board, "framework"))) {
    fail(kNotConfigured);
  }
  return profile;
}

// Step 5: the profile and the design's framework fit the installed firmware.
void check_firmware(const json& profile, const json& framework, const json& firmware) {
  const json& offered = arg(firmware, "frameworks");
  if (!fits_firmware(profile, firmware) || offered.empty() || !holds(offered, framework)) {
    fail("设备助手固件与型号的烧录配置不匹配。");
  }
}

// Step 7.2: a file name and where the bundle keeps it.
void check_name(const std::string& name, const std::string& source) {
  static const boost::regex image("a\\d+(?:_t\\d+)?\\.(png|jpg)");
  static const boost::regex lua("[A-Za-z_][A-Za-z0-9_.-]{0,42}\\.lua");
  if (!project::path_ok(name)) fail(kBadPath);
  if (boost::regex_match(name, image)) {
    if (source != "code/res/" + name) fail(kBadPath);
  } else if (boost::regex_match(name, lua) || name == "main.xml") {
    if (source != "code/" + name) fail(kBadPath);
  } else {
    fail(kBadPath);
  }
}

// Step 7.5: no empty file, and images that begin (and for JPEG end) as
// their format does.
void check_contents(const std::string& name, const std::string& bytes) {
  static const boost::regex image("a\\d+(?:_t\\d+)?\\.(png|jpg)");
  bool ok = !bytes.empty();
  if (ok && boost::regex_match(name, image)) {
    if (name.ends_with(".png")) {
      ok = bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n");
    } else {
      ok = bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF") && bytes.ends_with("\xFF\xD9");
    }
  }
  if (!ok) throw common::Error(fmt::format("烧录文件为空或图片格式不正确：{}", name));
}

// Steps 6 and 7: the manifest's files, read into the file map; answers
// every source named.
std::set<std::string> read_files(const project::ZipReader& zip, const json& manifest,
                                 std::map<std::string, std::string>& files) {
  if (arg(manifest, "format") != "norvex-flash-v1" || arg(manifest, "sourceRoot") != "code" ||
      arg(manifest, "resourcePolicy") != "flatten-to-luadb") {
    fail("工程的烧录文件清单无效。");
  }
  const json& list = arg(manifest, "files");
  if (!list.is_array()) fail("缺少烧录文件清单。");
  std::set<std::string> sources;
  std::set<std::string> lower_names;
  for (const auto& item : list) {
    auto source = common::text(arg(item, "source"));
    if (!source) fail("烧录清单地址无效。");
    std::size_t slash = source->rfind('/');
    std::string name = slash == std::string::npos ? *source : source->substr(slash + 1);
    check_name(name, *source);
    if (arg(item, "target") != "/luadb/" + name || !sources.insert(*source).second ||
        !lower_names.insert(project::text::ascii_lower(name)).second) {
      fail(kBadTarget);
    }
    std::string bytes = read_entry(zip, *source, kMaxFileBytes);
    check_contents(name, bytes);
    files.emplace(name, std::move(bytes));
  }
  return sources;
}

// Steps 8 and 9.
void check_complete(const std::set<std::string>& names, const std::set<std::string>& sources,
                    const std::map<std::string, std::string>& files, const json& framework) {
  for (const auto& name : names) {
    if (name.starts_with("code/") && name.size() >= 5 && !name.ends_with("/") && !sources.count(name)) {
      fail("烧录清单与 code 目录不一致。");
    }
  }
  for (const char* name : {"main.lua", "ui.lua", "business.lua", "exd_vyx6207_rgb.lua"}) {
    if (!files.count(name)) throw common::Error(fmt::format("缺少设备启动文件：{}", name));
  }
  if (framework == "rexui" && (!files.count("main.xml") || !files.count("board_config.lua"))) {
    fail("缺少 REXUI 启动文件。");
  }
}

}  // namespace

Bundle read_bundle(const flash::Flash& flash, const json& bundle) {
  std::string bytes = project::decode(bundle, kMaxBundleBytes);
  // A NUL in a stored name fails as a bad path, as in a manifest.
  project::ZipReader zip(bytes, {kMaxEntries, kLimits, kBadPath});
  std::set<std::string> names = check_entries(zip);
  Bundle out;
  out.design = read_json(zip, "design.json", kMaxDesignBytes);
  json manifest = read_json(zip, "flash-manifest.json", kMaxManifestBytes);
  const json& framework = arg(arg(out.design, "board"), "framework");
  const json& profile = board_profile(flash, out.design);
  out.installed = flash.installed_soc();
  check_firmware(profile, framework, out.installed.facts);
  std::set<std::string> sources = read_files(zip, manifest, out.files);
  check_complete(names, sources, out.files, framework);
  return out;
}

}  // namespace design_flash::internal
