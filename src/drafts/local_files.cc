/*
 * Turns the local content named by a tool's arguments into a Forwarded: rewritten arguments plus
 * one member, backed either by bytes built in memory or by a file opened here and left unread.
 * forwarded_arguments chooses by tool name; both submission tools go through prepare_submission,
 * both flash tools through open_flash_file. File size limits travel in LocalFile and take effect
 * on reading, while inline texts are measured at once.
 */
#include "drafts/local_files.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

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

// Trims first, then counts Unicode scalar values rather than bytes, so 110 Chinese characters pass
// although they take 330 bytes. The suffix is appended later and does not count towards the limit.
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
  // "/a/Demo.ZIP" gives "zip"; "/a/.zip" gives nothing, because a name that only starts with a dot
  // has no extension.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (common::invalid_utf8_at(ext)) return {};
  return project::text::ascii_lower(ext);
}

// For ".zip", "demo.ZIP" stays as it is and "demo.lua" becomes "demo.lua.zip".
void append_suffix(std::string& name, const std::string& suffix) {
  if (!project::text::ends_with_ascii_ci(name, suffix)) name += suffix;
}

// A ZIP of the inline texts in byte order of their names.
std::string inline_package(const json& files, const std::string& archive) {
  // Inline files and an archive path exclude each other, so a non-empty path is refused even when
  // the files are good.
  if (!archive.empty() || files.empty() || files.size() > kMaxInlineFiles) throw common::Error(kNeedFiles);
  auto entry = common::text(common::arg(files, "main.lua"));
  if (!entry || common::trim(*entry).empty()) throw common::Error(kNeedFiles);
  project::ZipWriter zip;
  std::size_t total = 0;
  for (const auto& [path, value] : files.items()) {
    if (!value.is_string()) throw common::Error("Lua 文件必须是文本。");
    const auto& text = value.get_ref<const std::string&>();
    // Counted before the text is packed: a total of exactly 67,108,864 bytes passes, and one more
    // byte stops the loop.
    total += text.size();
    if (total > kMaxInlineBytes) throw common::Error("源码解包后不能超过 64 MB。");
    zip.add(path, text);
  }
  return zip.finish();
}

// `path` opened as a regular file, or nullopt; its size as a hint.
std::optional<LocalFile> open_local(const fs::path& path, std::size_t limit, std::string refusal) {
  auto fd = common::open_regular_file(path);
  if (!fd) return std::nullopt;
  struct stat info {};
  // A failed fstat only loses the hint: with 0 the call body reserves less and grows as the file
  // is read.
  std::size_t expected = ::fstat(fd->get(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return LocalFile{std::move(*fd), expected, limit, false, std::move(refusal)};
}

LocalFile archive_file(const std::string& archive, std::string& name) {
  fs::path path(archive);
  std::string ext = extension_of(path);
  // A missing archive_path arrives as empty text, which is not an absolute path, and is refused
  // here too.
  if (!path.is_absolute() || (ext != "zip" && ext != "lua" && ext != "quelor")) throw common::Error(kNeedArchive);
  auto file = open_local(path, kMaxSubmissionBytes, "源码包不能超过 23 MB。");
  if (!file) throw common::Error(kNeedArchive);
  append_suffix(name, "." + ext);
  return std::move(*file);
}

}  // namespace

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
  // writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Forwarded prepare_submission(const json& arguments) {
  std::string name = name_of(arguments);
  std::string archive = common::text(common::arg(arguments, "archive_path")).value_or("");
  const json& files = common::arg(arguments, "files");
  Forwarded out;
  // Anything but an object under "files" is ignored, and the archive path decides.
  if (files.is_object()) {
    out.bytes = inline_package(files, archive);
    append_suffix(name, ".zip");
    // Texts within the 64 MiB allowance can still pack to more than 23 MiB, and in-memory bytes
    // carry no LocalFile limit that would catch it later.
    if (out.bytes.size() > kMaxSubmissionBytes) throw common::Error("源码包不能超过 23 MB。");
  } else {
    out.file = archive_file(archive, name);
  }
  out.arguments = {{"name", name}, {"summary", common::arg(arguments, "summary")}};
  out.key = "data";
  return out;
}

LocalFile open_flash_file(const json& value, std::string_view extension, std::size_t limit_mib) {
  auto text = common::text(value);
  if (!text) throw common::Error("需要本机文件的绝对路径。");
  fs::path path(*text);
  std::string wrong_path = fmt::format("需要本机 .{} 文件的绝对路径。", extension);
  std::string raw_ext = path.extension().string();
  // Four bytes are the dot and three letters, so this function only suits three-letter extensions
  // such as "zip" and "soc".
  if (!path.is_absolute() || raw_ext.size() != 4 || extension_of(path) != extension) {
    throw common::Error(wrong_path);
  }
  auto file = open_local(path, limit_mib * kMiB, fmt::format("文件必须小于 {} MiB 且非空。", limit_mib));
  if (!file) throw common::Error(wrong_path);
  // Set only for flash files; an empty submission archive is not refused by this flag.
  file->refuse_empty = true;
  return std::move(*file);
}

Forwarded forwarded_arguments(std::string_view tool, const json& arguments) {
  if (tool == "submit_source_draft") return prepare_submission(arguments);
  Forwarded out;
  if (tool == "submit_wdx_acceptance") {
    out = prepare_submission(arguments);
    // Taken out before the next line overwrites the arguments: prepare_submission keeps just name
    // and summary, while this tool forwards its other members too, with the normalised name put
    // back.
    std::string name = std::move(out.arguments["name"].get_ref<std::string&>());
    out.arguments = arguments;
    out.arguments["name"] = std::move(name);
    // The content is written under this key, so a "data" member sent by the caller would appear
    // twice in the body.
    out.arguments.erase("data");
    out.arguments.erase("files");
    out.arguments.erase("archive_path");
  } else if (tool == "prepare_design_flash") {
    out.file = open_flash_file(common::arg(arguments, "archive_path"), "zip", kDesignBundleMiB);
    out.key = "bundle";
    out.arguments = arguments;
    out.arguments.erase("bundle");
    out.arguments.erase("archive_path");
  } else if (tool == "start_project_flash" && !common::arg(arguments, "soc_path").is_null()) {
    out.file = open_flash_file(common::arg(arguments, "soc_path"), "soc", kFirmwareMiB);
    out.key = "soc";
    out.arguments = arguments;
    out.arguments.erase("soc");
    out.arguments.erase("soc_path");
  } else {
    // With the key left empty, the body writer adds no content member.
    out.arguments = arguments;
  }
  return out;
}

}  // namespace drafts
