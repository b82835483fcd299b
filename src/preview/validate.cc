/*
 * Turns a project's Lua files into one validation document. `check` writes them to disk, judges
 * `main.lua` by pattern once `clean_lua` has blanked comments and strings, then runs the tool
 * there, whose output lines pass through `Collector`. The tool's answer counts only if it lists
 * every file written; its syntax errors and the entry errors then decide the status together.
 * `validate` wraps this sequence and turns an exception from it into a result of its own form.
 */
#include "preview/validate.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "common/error.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "preview/work_files.h"
#include "process/runner.h"

namespace preview {
namespace {

namespace fs = std::filesystem;
using common::json;

constexpr std::string_view kBuildFile =
    "[project]\n"
    "name = \"studio-review\"\n"
    "version = \"1.0.0\"\n"
    "chip = \"vyx6207\"\n"
    "[build]\n"
    "script_dirs = [\"lua\"]\n"
    "output_dir = \"build\"\n"
    "use_luac = true\n"
    "bitw = 64\n"
    "[flash]\n";
// Pins the exact byte length, so an edit to the text above fails to build until this number is
// changed with it.
static_assert(kBuildFile.size() == 153);

// Where a quoted string starting at `open` ends (one past its closing
// quote), or npos when it is never closed. Backslash escapes any byte.
std::size_t quoted_end(std::string_view text, std::size_t open) {
  // Either quote character works, and only the same one closes the string. In `"a\"b"` the
  // backslash at 2 skips the quote at 3, the quote at 5 closes, and 6 is returned.
  char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Folds ASCII case only, so `MAIN.LUA` counts as a Lua file. The length test must come first:
// `name.size() - 4` would wrap around for a shorter name.
bool ascii_lower_ends_with_lua(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".lua";
}

// The kept result of the analysis: the "data" of the last
// "project.analyze" line.
class Collector {
 public:
  // Takes one output line of the tool. Lines that are not JSON objects, or that belong to another
  // command, are dropped without an error; a later match overwrites an earlier one.
  void take(std::string_view line) {
    auto value = common::parse(line);
    if (!value || !value->is_object()) return;
    const json& command = common::arg(*value, "command");
    const json& data = common::arg(*value, "data");
    if (command != "project.analyze" || !data.is_object()) return;
    std::lock_guard lock(lock_);
    result_ = data;
  }
  // Returns a copy made under the lock; empty when no line matched, which `check` treats as a
  // failure.
  std::optional<json> result() {
    std::lock_guard lock(lock_);
    return result_;
  }

 private:
  std::mutex lock_;
  std::optional<json> result_;
};

// Throws when the check cannot be completed; faults found in the project's code are returned in
// the result instead.
json check(const fs::path& work_dir, const std::map<std::string, std::string_view>& files, const fs::path& tool,
           const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  fs::path lua_dir = work_dir / "lua";
  make_dir(lua_dir);
  // The Lua files written, in sorted order. It is compared with the tool's list below and becomes
  // "filesChecked".
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) {
    if (!ascii_lower_ends_with_lua(name)) continue;
    // Checked before this file is written, so one badly encoded file ends the check before the
    // tool is started.
    if (auto bad = common::invalid_utf8_at(bytes)) {
      throw common::Error(fmt::format("{} 需使用 UTF-8 编码。", name),
                          std::vector<std::string>{common::invalid_utf8_message(*bad)});
    }
    write_work_file(lua_dir / name, bytes);
    names.insert(name);
  }
  std::string main_text = common::read_file(lua_dir / "main.lua");
  // Leading byte order marks are stripped from the view only; the file on disk keeps them.
  std::string_view main_view = main_text;
  while (main_view.starts_with(kBom)) main_view.remove_prefix(kBom.size());
  std::vector<std::string> errors = entry_errors(main_view);
  write_work_file(work_dir / "quelor-project.toml", kBuildFile);

  Collector collector;
  process::Command command{tool, {"project", "analyze", "--dir", work_dir.string(), "--format", "jsonl"}, work_dir, {}};
  auto status = process::run_child(
      command, limit, std::nullopt, [&stop] { return stop.load(); },
      [&collector](std::string_view line) { collector.take(line); });
  auto result = collector.result();
  if (!result) throw common::Error("quelor-cli 未返回源码检查结果。");
  const json& listed = common::arg(*result, "files");
  if (!listed.is_array()) throw common::Error("源码检查结果无效。");
  // Names the tool lists beyond ours are ignored and repeats collapse, so the comparison fails
  // only when one of our files was left out.
  std::set<std::string> examined;
  for (const auto& entry : listed) {
    auto file = common::text(common::arg(entry, "file"));
    if (file && names.count(*file)) examined.insert(*file);
  }
  if (examined != names) throw common::Error("quelor-cli 未检查全部 Lua 文件。");
  const json& syntax = common::arg(*result, "syntax_errors");
  if (!syntax.is_array()) throw common::Error("源码检查结果缺少语法诊断。");
  // A failing exit status is accepted when syntax errors explain it; without any, the tool itself
  // failed and its result is not used.
  if (!status.success() && syntax.empty()) throw common::Error("quelor-cli 源码检查失败。");

  json entry = json::array();
  for (const auto& error : errors) entry.push_back({{"error", error}, {"file", "main.lua"}});
  bool passed = entry.empty() && syntax.empty();
  return {{"entryErrors", std::move(entry)},
          {"externalModules", common::arg(*result, "external_modules")},
          {"filesChecked", json(std::vector<std::string>(names.begin(), names.end()))},
          {"status", passed ? "passed" : "failed"},
          {"syntaxErrors", syntax}};
}

}  // namespace

// An existing file is emptied and rewritten in place. A failure to open throws, with `errno` read
// before another call can change it.
void write_work_file(const fs::path& path, std::string_view bytes) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) common::throw_system(errno);
  common::write_all(fd.get(), bytes);
}

std::string clean_lua(std::string_view text) {
  // Leftmost-first alternation of the cleaning pattern, tried at each
  // position: --[[…]], --…(line end), […], "…", '…'. The last "]]" is
  // noted once, so unclosed openers never rescan the rest of the text.
  const std::size_t last_close = text.rfind("]]");
  // Returns the position after the next "]]" at or after `from`, or npos. For `--[[]]`, `from` is
  // 4, the close is found at 4 and the result is 6.
  auto long_end = [&](std::size_t from) -> std::size_t {
    if (last_close == std::string_view::npos || last_close < from) return std::string_view::npos;
    std::size_t close = text.find("]]", from);
    return close == std::string_view::npos ? close : close + 2;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = std::string_view::npos;
    if (text.compare(i, 4, "--[[") == 0) end = long_end(i + 4);
    // Also catches a `--[[` that is never closed, which is then blanked as a line comment. The
    // newline itself is kept, so the next line stays separate.
    if (end == std::string_view::npos && text.compare(i, 2, "--") == 0) {
      end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
    }
    if (end == std::string_view::npos && text.compare(i, 2, "[[") == 0) end = long_end(i + 2);
    if (end == std::string_view::npos && (text[i] == '"' || text[i] == '\'')) end = quoted_end(text, i);
    // Ordinary text and unclosed openers are copied one byte at a time. Each match leaves one
    // space, so the tokens on either side never join.
    if (end == std::string_view::npos) {
      out.push_back(text[i]);
      ++i;
    } else {
      out.push_back(' ');
      i = end;
    }
  }
  return out;
}

std::vector<std::string> entry_errors(std::string_view main_text) {
  // `[^=]` keeps a comparison such as `PROJECT == x` from counting as a definition. It needs a
  // character after the sign, which the space left by `clean_lua` supplies: `PROJECT="demo"`
  // becomes `PROJECT= ` and matches.
  static const boost::regex project(R"(\bPROJECT\s*=[^=])");
  static const boost::regex version(R"(\bVERSION\s*=[^=])");
  static const boost::regex run(R"(\bsys\s*\.\s*run\s*\()");
  std::string cleaned = clean_lua(main_text);
  std::vector<std::string> errors;
  if (!boost::regex_search(cleaned, project)) errors.emplace_back("请定义 PROJECT。");
  if (!boost::regex_search(cleaned, version)) errors.emplace_back("请定义 VERSION。");
  if (!boost::regex_search(cleaned, run)) errors.emplace_back("请在任务注册后调用 sys.run()。");
  return errors;
}

json validate(const fs::path& work_dir, const std::map<std::string, std::string_view>& files, const fs::path& tool,
              const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  try {
    return check(work_dir, files, tool, stop, limit);
  } catch (...) {
    auto error = common::as_error(std::current_exception());
    // An error of the service's own type keeps its text; other exceptions are wrapped under a
    // general message. Either way the text is filed under `main.lua`, whichever file was involved.
    std::string text = error ? error->joined() : common::Error::caused_by("源码检查失败。", std::current_exception()).joined();
    return {{"entryErrors", json::array()},
            {"status", "unavailable"},
            {"syntaxErrors", json::array({{{"error", text}, {"file", "main.lua"}}})}};
  }
}

}  // namespace preview
