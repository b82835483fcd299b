// The preview status document and the two log views behind it.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/regex.h"
#include "common/text.h"
#include "preview/run.h"
#include "process/command.h"

namespace preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPickMarker = "STUDIO_WDX_PICK ";
constexpr std::size_t kMaxPickBytes = 4096;
constexpr int kMaxPickDepth = 128;
constexpr std::uintmax_t kLogTailBytes = 98'304;

constexpr char kKilledMessage[] =
    "PC 模拟器被 macOS 强制终止（SIGKILL），并非 Studio 的停止操作。请在「活动监视器 → 内存」检查内存压力，"
    "并在「控制台」按 quelor-lua 查看崩溃或 Jetsam 记录。";

// The complete lines of the tail of one log file; nullopt when it cannot
// be read.
std::optional<std::vector<std::string>> tail_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  if (end < 0) return std::nullopt;
  auto size = static_cast<std::uintmax_t>(end);
  bool cut = size > kLogTailBytes;
  std::uintmax_t offset = cut ? size - kLogTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size - offset), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  std::string text = common::lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t last = text.rfind('\n');
  if (last == std::string::npos) return lines;
  std::string_view rest(text.data(), last);
  for (;;) {
    std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  if (cut && !lines.empty()) lines.erase(lines.begin());
  return lines;
}

const boost::regex& state_pattern() {
  static const boost::regex pattern(R"(^\[[^\]]+\]\[[^\]]+\]\s+[DIWE]/(?:user\.)?studio_state\s+(.+)$)");
  return pattern;
}

}  // namespace

std::optional<common::json> wdx_pick_payload(std::string_view line) {
  std::size_t at = line.find(kPickMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPickMarker.size());
  if (rest.size() > kMaxPickBytes) return std::nullopt;
  auto value = common::parse_first(rest, kMaxPickDepth);
  if (!value || !value->is_array()) return std::nullopt;
  return value;
}

common::json observed_state(const common::json& logs) {
  if (!logs.is_array()) return nullptr;
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    if (!it->is_string()) continue;
    const auto& line = it->get_ref<const std::string&>();
    boost::smatch match;
    // match_not_dot_newline: "." stops at line ends, as the pattern means.
    if (!boost::regex_search(line, match, state_pattern(), boost::match_not_dot_newline)) continue;
    auto value = common::parse(std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length())));
    if (value && value->is_object()) return std::move(*value);
  }
  return nullptr;
}

std::string simulator_exit_reason(int wait_status) {
  if ((wait_status & 0x7f) == 9) return kKilledMessage;
  return fmt::format("PC 模拟器运行结束：{}", process::ExitStatus(wait_status).text());
}

void Run::log(std::string line) {
  auto pick = wdx_pick_payload(line);
  std::lock_guard lock(status_lock_);
  if (pick) {
    status_.pick = std::move(*pick);
    return;
  }
  if (status_.ring.size() >= kRingLines) status_.ring.pop_front();
  std::string_view kept = common::first_chars(line, kLineChars);
  if (kept.size() != line.size()) line.resize(kept.size());
  status_.ring.push_back(std::move(line));
}

void Run::refresh_runtime_logs() {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(work_dir / "logs", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() == ".log") files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  if (files.size() > 2) files.erase(files.begin(), files.end() - 2);
  std::vector<std::string> lines;
  for (const auto& file : files) {
    auto tail = tail_lines(file);
    if (!tail) continue;
    std::move(tail->begin(), tail->end(), std::back_inserter(lines));
  }
  if (lines.empty()) return;

  std::optional<common::json> pick;
  for (auto line = lines.rbegin(); line != lines.rend() && !pick; ++line) pick = wdx_pick_payload(*line);
  std::erase_if(lines, [](const std::string& line) { return line.find(kPickMarker) != std::string::npos; });
  if (lines.size() > kRuntimeLines) lines.erase(lines.begin(), lines.end() - kRuntimeLines);

  std::lock_guard lock(status_lock_);
  if (pick) status_.pick = std::move(*pick);
  status_.runtime_lines = std::move(lines);
}

common::json Run::status_with_frames(bool screenshot, bool prefer_binary) {
  bool binary_frames = has_frame();
  common::json screen = common::json::object();
  if (screenshot && !(prefer_binary && binary_frames)) screen = rpc("screenshot", common::json::object());
  refresh_runtime_logs();

  std::lock_guard lock(status_lock_);
  common::json logs = common::json::array();
  if (!status_.runtime_lines.empty()) {
    for (const auto& line : status_.runtime_lines) logs.push_back(line);
    if (std::string_view(status_.phase) == "failed" && !status_.ring.empty()) logs.push_back(status_.ring.back());
  } else {
    for (const auto& line : status_.ring) logs.push_back(line);
  }
  return {{"binaryFrames", binary_frames}, {"logs", std::move(logs)},     {"phase", status_.phase},
          {"runId", run_id},               {"screen", std::move(screen)}, {"validation", status_.validation},
          {"wdxPick", status_.pick}};
}

}  // namespace preview
