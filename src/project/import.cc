/*
 * Turns an upload, a ZIP archive or a single Lua file, into a project record and the archive bytes
 * to store. Both kinds end as ZIP bytes that pass through detail::unpack, so one set of rules
 * decides what is accepted. There check_entries builds a table of usable names, detect_layout
 * decides which prefixes hold project files, and pick_firmware and sort_entries fill the Source
 * from that table. Resource targets are inferred last, because reading the project files is what
 * gathers their references. A fault is thrown, so the caller gets a whole result or none.
 */
#include "project/import.h"

#include <set>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sha256.h"
#include "project/base64.h"
#include "project/parse.h"
#include "project/text.h"
#include "project/zip_reader.h"
#include "project/zip_writer.h"
#include "resource_targets/resource_targets.h"

namespace project {
namespace {

using nlohmann::json;

constexpr char kUnsupportedEntry[] = "工程 ZIP 包含不支持的文件路径、链接或加密文件。";
constexpr char kMissingMain[] = "工程包缺少 main.lua。";
constexpr char kTooManyEntries[] = "工程 ZIP 文件过多。";
constexpr char kBadManifest[] = "项目清单格式无效。";
constexpr std::string_view kDefaultName = "Quelor 工程";

// Trimmed archive name -> entry index, for the entries an import keeps.
using EntryTable = std::map<std::string, std::uint64_t>;

struct Prefix {
  std::string prefix;
  bool strip;  // remove the prefix from the project path, or keep the name whole
};

// What detect_layout decided. sort_entries tries the prefixes in order and takes the first match,
// and record becomes the start of Source::record.
struct Layout {
  std::vector<Prefix> prefixes;
  json record = json::object();
  std::string firmware_folder;      // empty: the layout carries no firmware
  std::string configured_firmware;  // as the configuration names it
};

// How an unpack takes the content of the entries it uses. Each is read to
// its end (sizes and CRC checked) either way; an unpack that keeps none
// (an import stores the archive, not its files) reads them all into one
// buffer that only grows, instead of allocating and filling one each.
// The Lua files' references are taken as they are read.
class Contents {
 public:
  Contents(const ZipReader& zip, bool keep) : zip_(zip), keep_(keep) {}

  // The content of entry `index`; empty when not kept.
  std::string take(std::uint64_t index) {
    if (keep_) return zip_.read(index, kMaxUnpackedBytes);
    zip_.read_into(index, kMaxUnpackedBytes, scratch_);
    return {};
  }

  // The same for a project file at `path`.
  std::string take_file(std::string_view path, std::uint64_t index) {
    if (!keep_) {
      // Without keep, the next read reuses scratch_, so the references are gathered while this
      // file's text is still there.
      resource_targets::add(path, zip_.read_into(index, kMaxUnpackedBytes, scratch_), refs_);
      return {};
    }
    std::string content = zip_.read(index, kMaxUnpackedBytes);
    resource_targets::add(path, content, refs_);
    return content;
  }

  // Moves the references out, so it is called once, after sort_entries has read the last project
  // file.
  resource_targets::References take_references() { return std::move(refs_); }

 private:
  const ZipReader& zip_;
  bool keep_;
  std::string scratch_;
  resource_targets::References refs_;
};

// substr clamps at the end of s, so an s shorter than the prefix compares unequal. An empty prefix
// matches any name, which the layout with main.lua at the root relies on.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view after_last_separator(std::string_view s, std::string_view separators) {
  std::size_t at = s.find_last_of(separators);
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// Entry checks and archive-wide checks; the entries worth importing.
EntryTable check_entries(const ZipReader& zip) {
  if (zip.entry_count() > kMaxEntries) throw common::Error(kTooManyEntries);
  EntryTable table;
  std::set<std::string> lowered;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    ZipReader::Entry entry = zip.entry(i);
    std::string name = entry.name;
    // Done before path_ok, which splits at "/" alone: "a\..\b" becomes "a/../b" and is refused for
    // its ".." component.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    // A name made of slashes alone is empty by now, and path_ok refuses an empty path.
    if (!path_ok(name) || entry.control_bytes || entry.symlink || entry.encrypted) {
      throw common::Error(kUnsupportedEntry);
    }
    // Every entry counts, skipped ones too: the limit bounds the archive.
    if (__builtin_add_overflow(total, entry.size, &total)) throw common::Error("工程包过大。");
    if (total > kMaxUnpackedBytes) throw common::Error("工程包解压后超过 64 MB。");

    // The trimmed name has lost its trailing separator, so a directory is recognised by the name
    // as stored. It is skipped only after passing the checks above.
    bool directory = entry.name.back() == '/' || entry.name.back() == '\\';
    if (directory || starts_with(name, "__MACOSX/") || after_last_separator(name, "/") == ".DS_Store") continue;
    // Names that differ only in case, such as "Main.lua" and "main.lua", are duplicates here,
    // though the table keeps the case of the archive.
    if (!lowered.insert(text::unicode_lower(name)).second) throw common::Error("工程 ZIP 包含重复路径。");
    table.emplace(std::move(name), i);
  }
  // Looks up each parent of a name: for "a/b/c.lua" that is "a", then "a/b". If a kept file has
  // that name, one path would have to be file and folder at once.
  for (const std::string& name : lowered) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (lowered.count(name.substr(0, slash))) throw common::Error("工程 ZIP 中的文件与目录同名。");
    }
  }
  if (table.count("design.json")) {
    throw common::Error("请从 Studio 的「导入项目」打开含 design.json 的工程包。");
  }
  return table;
}

// Reads a manifest under the smaller kMaxConfigBytes limit. Malformed JSON fails with the parser's
// description; well-formed JSON that is no object, such as an array, fails with kBadManifest.
json read_manifest(const ZipReader& zip, std::uint64_t index) {
  json value = parse_json(zip.read(index, kMaxConfigBytes));
  if (!value.is_object()) throw common::Error(kBadManifest);
  return value;
}

// The first match decides, in this order: quelor.json, project.json, main.lua at the root, a
// single top-level folder with main.lua. A quelor.json rules out the later ones, so a missing
// user/main.lua is an error, not a reason to try them.
Layout detect_layout(const ZipReader& zip, const EntryTable& table) {
  Layout layout;
  if (auto it = table.find("quelor.json"); it != table.end()) {
    json config = read_manifest(zip, it->second);
    if (!table.count("user/main.lua")) throw common::Error(kMissingMain);
    // "user/main.lua" becomes "main.lua", while "lib/a.lua" keeps its folder. "user/lib/a.lua"
    // would then also become "lib/a.lua", which is the clash sort_entries refuses.
    layout.prefixes = {{"user/", true}, {"lib/", false}};
    layout.record["format"] = "Tessaryn";
    layout.record["name"] = common::arg(config, "projec_name");  // the tool's own spelling
    layout.firmware_folder = "firmware/";
    layout.configured_firmware = common::text(common::arg(config, "core")).value_or("");
    return layout;
  }
  if (auto it = table.find("project.json"); it != table.end()) {
    // Read even when it turns out not to denote the layout: a broken
    // manifest at the root is refused either way.
    json config = read_manifest(zip, it->second);
    bool has_main = table.count("files/main.lua") > 0;
    // A "files" key is enough to commit to this layout, so that a missing files/main.lua gets
    // reported. With neither, project.json does not denote a layout and the search goes on.
    if (has_main || config.contains("files")) {
      if (!has_main) throw common::Error(kMissingMain);
      layout.prefixes = {{"files/", true}};
      layout.record["format"] = "Quelor Flasher";
      layout.record["name"] = common::arg(config, "name");
      layout.record["model"] = common::arg(config, "model");
      layout.firmware_folder = "core/";
      const json& core = common::arg(config, "core");
      layout.configured_firmware = common::text(common::arg(core, "localPath"))
                                       .value_or(common::text(common::arg(core, "file")).value_or(""));
      return layout;
    }
  }
  if (table.count("main.lua")) {
    // The empty prefix takes in each entry that is no resource, a root project.json included.
    layout.prefixes = {{"", true}};
    return layout;
  }
  std::vector<std::string_view> candidates;
  constexpr std::string_view kMain = "/main.lua";
  for (const auto& entry : table) {
    std::string_view name = entry.first;
    // The length test comes first because the subtraction would wrap for a shorter name.
    // "app/main.lua" has 12 bytes and the suffix 9, which leaves "app"; "a/b/main.lua" leaves
    // "a/b", too deep to be a candidate.
    if (name.size() <= kMain.size() || name.substr(name.size() - kMain.size()) != kMain) continue;
    std::string_view folder = name.substr(0, name.size() - kMain.size());
    if (folder.find('/') == std::string_view::npos) candidates.push_back(folder);
  }
  if (candidates.size() != 1) throw common::Error("请在 ZIP 根目录或唯一的一级目录中提供 main.lua。");
  layout.prefixes = {{std::string(candidates.front()) + "/", true}};
  return layout;
}

// Finding no firmware is not an error: the content stays empty and the record gets no "firmware".
void pick_firmware(Contents& contents, const EntryTable& table, const Layout& layout, Source& source) {
  if (layout.firmware_folder.empty()) return;
  // The configuration may hold a path in either separator style, of which the file name alone is
  // compared: "x\y\a.soc" gives "a.soc".
  std::string_view wanted = after_last_separator(layout.configured_firmware, "/\\");
  std::vector<std::pair<std::string_view, std::uint64_t>> candidates;
  // The table is sorted, so the names under the folder stand together and the walk can stop at the
  // first one outside it.
  for (auto it = table.lower_bound(layout.firmware_folder);
       it != table.end() && starts_with(it->first, layout.firmware_folder); ++it) {
    std::string_view file = std::string_view(it->first).substr(layout.firmware_folder.size());
    if (file.find('/') == std::string_view::npos && text::ends_with_ascii_ci(file, ".soc")) {
      candidates.emplace_back(file, it->second);
    }
  }
  const std::pair<std::string_view, std::uint64_t>* chosen = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate.first == wanted) chosen = &candidate;
  }
  // A lone file is taken only when the configuration names none. A configured name that is not in
  // the archive selects nothing, so a different firmware is never substituted.
  if (!chosen && wanted.empty() && candidates.size() == 1) chosen = &candidates.front();
  if (!chosen) return;
  source.firmware = contents.take(chosen->second);
  source.record["firmware"] = std::string(chosen->first);
}

// "sd/..." or "little_flash/..." with something after the folder.
bool resource_key(std::string_view rest) {
  return (starts_with(rest, "sd/") && rest.size() > 3) ||
         (starts_with(rest, "little_flash/") && rest.size() > 13);
}

// Resource folders are tested before the layout's prefixes, whatever the layout. With main.lua at
// the root, "resources/sd/a.bin" becomes the resource "sd/a.bin", while "resources/a.txt" is no
// resource key and stays a project file.
void sort_entries(Contents& contents, const EntryTable& table, const Layout& layout, Source& source) {
  constexpr std::string_view kPreviews = "preview-resources/";
  constexpr std::string_view kResources = "resources/";
  std::set<std::string> lowered;
  for (const auto& [name, index] : table) {
    std::string_view view = name;
    if (starts_with(view, kPreviews) && resource_key(view.substr(kPreviews.size()))) {
      source.previews[std::string(view.substr(kPreviews.size()))] = contents.take(index);
      continue;
    }
    if (starts_with(view, kResources) && resource_key(view.substr(kResources.size()))) {
      source.resources[std::string(view.substr(kResources.size()))] = contents.take(index);
      continue;
    }
    const Prefix* match = nullptr;
    for (const Prefix& p : layout.prefixes) {
      if (starts_with(view, p.prefix)) {
        match = &p;
        break;
      }
    }
    // Entries outside the layout are left out of the project, though check_entries has already
    // held them to its rules.
    if (!match) continue;
    std::string path(match->strip ? view.substr(match->prefix.size()) : view);
    if (!lowered.insert(text::unicode_lower(path)).second) {
      throw common::Error("工程包中的用户文件和扩展库路径冲突。");
    }
    // Must come before path is moved into the map below. Even an empty content is stored, because
    // prepare_bytes lists the files by their keys.
    std::string content = contents.take_file(path, index);
    source.files[std::move(path)] = std::move(content);
  }
}

// Device and simulator resources share one case-insensitive namespace on
// the simulator's file system.
void check_resource_namespace(const Source& source) {
  // One set for both maps, because removing the folder prefix can make distinct archive names
  // meet: "resources/sd/A.png" and "preview-resources/sd/a.png" clash here.
  std::set<std::string> collected;
  for (const FileMap* map : {&source.resources, &source.previews}) {
    for (const auto& entry : *map) {
      if (!collected.insert(text::unicode_lower(entry.first)).second) {
        throw common::Error("模拟器资源路径重复：" + entry.first);
      }
    }
  }
  for (const std::string& key : collected) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      if (collected.count(key.substr(0, slash))) throw common::Error("模拟器资源文件与目录同名：" + key);
    }
  }
}

// A Lua upload must be UTF-8 and hold more than byte order marks and
// white space.
void check_lua(std::string_view bytes) {
  if (auto at = text::invalid_utf8_at(bytes)) throw common::Error(text::invalid_utf8_message(*at));
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t next = pos;
    // next is a trial position: pos moves only past a byte order mark, so the first other
    // character is left for the loop below.
    if (text::next_scalar(bytes, next) != 0xFEFF) break;
    pos = next;
  }
  while (pos < bytes.size()) {
    if (!text::is_white_space(text::next_scalar(bytes, pos))) return;
  }
  throw common::Error("Lua 文件为空。");
}

}  // namespace

std::string decode(const json& value, std::size_t max_bytes) {
  if (!value.is_string()) throw common::Error("文件格式无效。");
  const std::string& encoded = value.get_ref<const std::string&>();
  // Bounds the text before any decoding. The bound is rounded up to whole groups: for max_bytes 10
  // it is 3 * 4 + 4 = 16 characters, which can decode to 12 bytes, so the decoded size is checked
  // again below.
  std::size_t max_encoded = max_bytes / 3 * 4 + (max_bytes % 3 ? 4 : 0);
  if (encoded.size() > max_encoded) throw common::Error("文件过大。");
  std::string bytes = base64_decode(encoded);
  if (bytes.size() > max_bytes) throw common::Error("文件过大。");
  return bytes;
}

std::string derive_id(std::string_view kind, const std::optional<std::string>& tag, std::string_view upload) {
  using namespace std::string_view_literals;
  common::Sha256 digest;
  digest.update(kind);
  // The sv literal has length 1 and so hashes the zero byte; as a plain C string it would be
  // empty. The same holds for the zero that ends "device".
  digest.update("\0"sv);
  // An empty tag still adds its label and separators, so it gives another id than no tag.
  if (tag) {
    digest.update("device\0"sv);
    digest.update(*tag);
    digest.update("\0"sv);
  }
  digest.update(upload);
  return digest.hex_digest().substr(0, 32);
}

Prepared prepare_with_board(const json& body, const std::optional<std::string>& tag) {
  std::string data;
  try {
    data = decode(common::arg(body, "data"), kMaxUploadBytes);
  } catch (...) {
    throw common::Error::caused_by("请提供小于 23 MB 的源码文件。", std::current_exception());
  }
  std::string name = common::text(common::arg(body, "name")).value_or(std::string(kDefaultName));
  std::string board = common::text(common::arg(body, "board")).value_or("");
  return prepare_bytes(std::move(data), name, board, tag);
}

Prepared prepare_bytes(std::string bytes, std::string_view name, std::string_view board,
                       const std::optional<std::string>& tag) {
  std::string_view file_name = text::cut(after_last_separator(name, "/\\"), kMaxNameScalars);
  bool lua = file_name.size() >= 4 && text::ends_with_ascii_ci(file_name, ".lua");
  Prepared prepared;
  std::string id;
  if (lua) {
    check_lua(bytes);
    // Hashes the Lua bytes as received, so the id does not depend on how ZipWriter lays out the
    // archive.
    id = derive_id("lua", tag, bytes);
    ZipWriter writer;
    writer.add("main.lua", bytes);
    prepared.archive = writer.finish();
  } else {
    // bytes is moved from here on, which is why the ZIP digest below reads prepared.archive.
    prepared.archive = std::move(bytes);
  }

  // Only the record is kept: the files are checked, not held.
  Source source = detail::unpack(prepared.archive, false);
  // Hashed once the archive passed: a refusal never pays for the digest.
  if (!lua) id = derive_id("zip", tag, prepared.archive);
  json record = std::move(source.record);
  const json& configured = common::arg(record, "name");
  // A copy, since configured may refer into the record that the next statement changes. Without a
  // non-empty name in the manifest, the upload's file name is shown.
  std::string display = configured.is_string() && !configured.get_ref<const std::string&>().empty()
                            ? configured.get<std::string>()
                            : std::string(file_name);
  record["name"] = std::string(text::cut(display, kMaxNameScalars));
  record["id"] = id;
  record["entry"] = "main.lua";
  json files = json::array();
  for (const auto& entry : source.files) files.push_back(entry.first);
  record["files"] = std::move(files);
  std::string_view trimmed = text::trim(board);
  if (!trimmed.empty()) record["board"] = std::string(text::cut(trimmed, kMaxBoardScalars));
  prepared.record = std::move(record);
  return prepared;
}

Source unpack(std::string_view bytes) { return detail::unpack(bytes, true); }

}  // namespace project

namespace project::detail {

// The order matters: check_entries vets names and declared sizes before any content is read, and
// take_references is of use only after sort_entries.
Source unpack(std::string_view bytes, bool keep) {
  ZipReader zip(bytes, {kMaxEntries, kTooManyEntries, kUnsupportedEntry});
  EntryTable table = check_entries(zip);
  Layout layout = detect_layout(zip, table);
  Source source;
  source.record = layout.record;
  Contents contents(zip, keep);
  pick_firmware(contents, table, layout, source);
  sort_entries(contents, table, layout, source);
  if (!source.files.empty()) {
    source.targets = resource_targets::infer(contents.take_references(), source.files, source.resources);
  }
  check_resource_namespace(source);
  return source;
}

}  // namespace project::detail
