/*
 * Packs a project's device resources into one ZIP in a single pass over the sorted resource map.
 * The prefix of each key picks its route: card files are added directly, while external-flash
 * files are staged, hashed and listed for a manifest. The same pass feeds a running hash that
 * becomes the manifest's revision, so the map's order affects both. A bad key throws in mid-pass,
 * and the unfinished archive goes away with the local writer.
 */
#include "project/sd_export.h"

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/sha256.h"
#include "project/text.h"
#include "project/zip_writer.h"

namespace project {
namespace {

constexpr std::string_view kSdPrefix = "sd/";
constexpr std::string_view kAssetsPrefix = "little_flash/studio_assets/";
// The card folder the boot import reads; SD resources must stay out of it.
constexpr std::string_view kUpdateDir = "studio_update";
constexpr std::string_view kFilesDir = "studio_update/files/";
constexpr std::string_view kManifest = "studio_update/manifest.json";
constexpr std::string_view kFormat = "studio-sd-update-v1";

std::string_view first_component(std::string_view path) {
  return path.substr(0, path.find('/'));
}

// Hidden components (".cache/a.bin") would be skipped or mishandled by the
// boot import; an empty component never gets here (path rule).
bool has_hidden_component(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component.starts_with('.')) return true;
    // The last component has no slash. Without this exit, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

std::string export_sd_resources(const Source& source) {
  if (!source.targets.empty()) throw common::Error("请先明确待指定资源的目标路径。");
  if (source.resources.empty()) throw common::Error("当前项目没有 SD 卡或外挂 Flash 资源。");

  ZipWriter zip;
  common::json files = common::json::array();
  common::Sha256 revision;
  // Keys in ascending order: "little_flash/..." before "sd/...".
  for (const auto& [key, content] : source.resources) {
    std::string_view k = key;
    if (k.starts_with(kSdPrefix)) {
      std::string_view rest = k.substr(kSdPrefix.size());
      // Only the first component is compared, so "sd/Studio_Update/a" is refused while
      // "sd/a/studio_update" passes.
      if (text::ascii_lower(first_component(rest)) == kUpdateDir) {
        throw common::Error("studio_update 为 SD 卡导入目录，请更换资源路径：" + key);
      }
      zip.add(rest, content);
    } else if (k.starts_with(kAssetsPrefix)) {
      std::string_view rest = k.substr(kAssetsPrefix.size());
      if (rest.size() > kMaxExternalFlashPathBytes || has_hidden_component(rest)) {
        throw common::Error("外挂 Flash 资源路径无效：" + key);
      }
      std::string digest = common::sha256_hex(content);
      revision.update(rest);
      // The NUL separates the path from its digest in the hash input. The explicit length is
      // needed because a view made from the bare literal would be empty.
      revision.update(std::string_view("\0", 1));
      revision.update(digest);
      files.push_back({{"path", rest}, {"sha256", digest}, {"size", content.size()}});
      zip.add(std::string(kFilesDir) + std::string(rest), content);
    } else {
      throw common::Error("开机导入资源须放在 resources/little_flash/studio_assets/：" + key);
    }
  }
  // A project with card files alone gets no manifest.
  if (!files.empty()) {
    common::json manifest = {{"files", std::move(files)},
                             {"format", kFormat},
                             {"revision", revision.hex_digest()}};
    zip.add(kManifest, common::dump(manifest));
  }
  return zip.finish();
}

}  // namespace project
