#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "drafts/database.h"
#include "drafts/drafts.h"
#include "drafts/read.h"
#include "project/import.h"
#include "project/text.h"

namespace drafts {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSummaryChars = 1000;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The trimmed summary: a string of 1 to 1000 characters after trimming.
std::string summary_of(const json& arguments) {
  auto text = common::text(common::arg(arguments, "summary"));
  std::string_view trimmed = text ? common::trim(*text) : std::string_view();
  std::size_t chars = project::text::scalar_count(trimmed);
  if (chars < 1 || chars > kMaxSummaryChars) throw common::Error("源码草稿需要 1–1000 字的说明。");
  return std::string(trimmed);
}

// main.lua must be UTF-8 and hold more than byte-order marks and blanks.
void check_entry(const project::FileMap& files) {
  auto entry = files.find("main.lua");
  if (entry == files.end()) throw common::Error("缺少 main.lua。");
  std::string_view text = entry->second;
  common::check_utf8(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (common::trim(text).empty()) throw common::Error("入口 main.lua 为空。");
}

// The first 32 hex characters of SHA-256 over
// "[<record id>, <record name>, <summary>]" in compact JSON, so the same
// project with the same summary always gets the same draft id.
std::string draft_id(const json& record, const std::string& summary) {
  std::string text = std::string("[").append(common::dump(common::arg(record, "id")))
                         .append(", ")
                         .append(common::dump(common::arg(record, "name")))
                         .append(", ")
                         .append(common::dump(json(summary)))
                         .append("]");
  return common::sha256_hex(text).substr(0, 32);
}

}  // namespace

json submit(const std::filesystem::path& root, const json& arguments) {
  std::string summary = summary_of(arguments);
  auto prepared = project::prepare_with_board(arguments, std::nullopt);
  check_entry(project::unpack(prepared.archive).files);
  std::string id = draft_id(prepared.record, summary);
  json metadata = {{"id", id},
                   {"project", prepared.record},
                   {"revision", common::sha256_hex(prepared.archive)},
                   {"summary", summary}};
  Database db(root);
  Statement insert(db, "INSERT OR IGNORE INTO source_drafts VALUES (?, 'pending', ?, ?)");
  insert.bind_text(1, id);
  insert.bind_text(2, common::dump(metadata));
  insert.bind_blob(3, prepared.archive);
  insert.step();
  // An identical earlier submission kept its row: that draft is the answer.
  return lookup(db, id);
}

}  // namespace drafts
