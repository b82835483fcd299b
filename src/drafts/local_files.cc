#include "drafts/local_files.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "project/text.h"
#include "project/zip_writer.h"

namespace drafts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMiB = 1'048'576;
constexpr const char* kNeedFiles = "请提供含 main.lua 的 files 或 archive_path，二选一。";
constexpr const char* kNeedArchive = "archive_path 必须是本机存在的 ZIP、.quelor 或 .lua 文件的绝对路径。";

std::string name_of(const json& arguments) {
  auto text = common::text(common::arg(arguments, "name"));
  std::string_view name = text ? common::trim(*text) : std::string_view();
  std::size_t chars = project::text::scalar_count(name);
  if (chars < 1 || chars > kMaxNameChars || name.find_first_of("/\\") != std::string_view::npos) {
    throw common::Error("请填写有效的源码项目名称。");
  }
  return std::string(name);
}

// The lower-cased extension of the last component without its dot; empty
// when there is none or it is not UTF-8.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (common::invalid_utf8_at(ext)) return {};
  return project::text::ascii_lower(ext);
}

void append_suffix(std::string& name, const std::string& suffix) {
  if (!project::text::ends_with_ascii_ci(name, suffix)) name += suffix;
}

// A ZIP of the inline texts in byte order of their names.
std::string inline_package(const json& files, const std::string& archive) {
  if (!archive.empty() || files.empty() || files.size() > kMaxInlineFiles) throw common::Error(kNeedFiles);
  auto entry = common::text(common::arg(files, "main.lua"));
  if (!entry || common::trim(*entry).empty()) throw common::Error(kNeedFiles);
  project::ZipWriter zip;
  std::size_t total = 0;
  for (const auto& [path, value] : files.items()) {
    if (!value.is_string()) throw common::Error("Lua 文件必须是文本。");
    const auto& text = value.get_ref<const std::string&>();
    total += text.size();
    if (total > kMaxInlineBytes) throw common::Error("源码解包后不能超过 64 MB。");
    zip.add(path, text);
  }
  return zip.finish();
}

std::string archive_package(const std::string& archive, std::string& name) {
  fs::path path(archive);
  std::string ext = extension_of(path);
  if (!path.is_absolute() || (ext != "zip" && ext != "lua" && ext != "quelor")) throw common::Error(kNeedArchive);
  auto bytes = common::read_regular_file(path, kMaxSubmissionBytes + 1);
  if (!bytes) throw common::Error(kNeedArchive);
  append_suffix(name, "." + ext);
  return std::move(*bytes);
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

json prepare_submission(const json& arguments) {
  std::string name = name_of(arguments);
  std::string archive = common::text(common::arg(arguments, "archive_path")).value_or("");
  const json& files = common::arg(arguments, "files");
  std::string package;
  if (files.is_object()) {
    package = inline_package(files, archive);
    append_suffix(name, ".zip");
  } else {
    package = archive_package(archive, name);
  }
  if (package.size() > kMaxSubmissionBytes) throw common::Error("源码包不能超过 23 MB。");
  return {{"data", base64(package)}, {"name", name}, {"summary", common::arg(arguments, "summary")}};
}

std::string read_flash_file(const json& value, std::string_view extension, std::size_t limit_mib) {
  auto text = common::text(value);
  if (!text) throw common::Error("需要本机文件的绝对路径。");
  fs::path path(*text);
  std::string wrong_path = fmt::format("需要本机 .{} 文件的绝对路径。", extension);
  std::string raw_ext = path.extension().string();
  if (!path.is_absolute() || raw_ext.size() != 4 || extension_of(path) != extension) {
    throw common::Error(wrong_path);
  }
  std::size_t limit = limit_mib * kMiB;
  auto bytes = common::read_regular_file(path, limit + 1);
  if (!bytes) throw common::Error(wrong_path);
  if (bytes->empty() || bytes->size() > limit) {
    throw common::Error(fmt::format("文件必须小于 {} MiB 且非空。", limit_mib));
  }
  return base64(*bytes);
}

json forwarded_arguments(std::string_view tool, const json& arguments) {
  if (tool == "submit_source_draft") return prepare_submission(arguments);
  json forwarded = arguments;
  if (tool == "submit_wdx_acceptance") {
    json prepared = prepare_submission(arguments);
    forwarded["data"] = prepared["data"];
    forwarded["name"] = prepared["name"];
    forwarded.erase("files");
    forwarded.erase("archive_path");
  } else if (tool == "prepare_design_flash") {
    std::string bundle = read_flash_file(common::arg(arguments, "archive_path"), "zip", kDesignBundleMiB);
    forwarded["bundle"] = std::move(bundle);
    forwarded.erase("archive_path");
  } else if (tool == "start_project_flash" && !common::arg(arguments, "soc_path").is_null()) {
    forwarded["soc"] = read_flash_file(common::arg(arguments, "soc_path"), "soc", kFirmwareMiB);
    forwarded.erase("soc_path");
  }
  return forwarded;
}

}  // namespace drafts
