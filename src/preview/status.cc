// The preview status document and the two log views behind it.
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "preview/run.h"
#include "process/command.h"

namespace preview {
namespace {

constexpr std::string_view kPickMarker = "STUDIO_WDX_PICK ";
constexpr std::size_t kMaxPickBytes = 4096;
constexpr int kMaxPickDepth = 128;
constexpr std::uintmax_t kLogTailBytes = 98'304;

constexpr char kKilledMessage[] =
    "PC 模拟器被 macOS 强制终止（SIGKILL），并非 Studio 的停止操作。请在「活动监视器 → 内存」检查内存压力，"
    "并在「控制台」按 quelor-lua 查看崩溃或 Jetsam 记录。";

// The complete lines of `bytes`, the last `kLogTailBytes` of a log file
// (`cut` when the file is longer: the first line is then partial).
std::vector<std::string> complete_lines(const std::string& bytes, bool cut) {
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

// The engine shapes its log folder: a name there may be a link, a FIFO or
// a device. Each step opens without following a link and without
// blocking, and only a regular file is read, and only its tail.
common::Fd open_beneath(int dir, const char* name, int flags) {
  return common::Fd(::openat(dir, name, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The complete lines of the tail of the log file `name` in `dir`; nullopt
// when it is not a regular file or cannot be read.
std::optional<std::vector<std::string>> tail_lines(int dir, const std::string& name) {
  common::Fd fd = open_beneath(dir, name.c_str(), 0);
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  bool cut = size > kLogTailBytes;
  std::uintmax_t offset = cut ? size - kLogTailBytes : 0;
  std::string bytes(static_cast<std::size_t>(size - offset), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return complete_lines(bytes, cut);
}

// The names in `logs` ending in ".log" of what may be regular files (the
// type the folder lists is checked again on opening), sorted; an
// unreadable folder has none.
std::vector<std::string> log_names(int logs) {
  std::vector<std::string> names;
  int listed = ::dup(logs);
  if (listed < 0) return names;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    std::string_view name(entry->d_name);
    if (name.size() > 4 && name.ends_with(".log")) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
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
  if (is_final_phase(phase())) return;
  common::Fd work = open_beneath(AT_FDCWD, work_dir.c_str(), O_DIRECTORY);
  if (!work) return;
  common::Fd logs = open_beneath(work.get(), "logs", O_DIRECTORY);
  if (!logs) return;
  std::vector<std::string> names = log_names(logs.get());
  if (names.size() > 2) names.erase(names.begin(), names.end() - 2);
  std::vector<std::string> lines;
  for (const auto& name : names) {
    auto tail = tail_lines(logs.get(), name);
    if (!tail) continue;
    std::move(tail->begin(), tail->end(), std::back_inserter(lines));
  }
  if (lines.empty()) return;

  std::optional<common::json> pick;
  for (auto line = lines.rbegin(); line != lines.rend() && !pick; ++line) pick = wdx_pick_payload(*line);
  std::erase_if(lines, [](const std::string& line) { return line.find(kPickMarker) != std::string::npos; });
  if (lines.size() > kRuntimeLines) lines.erase(lines.begin(), lines.end() - kRuntimeLines);

  std::lock_guard lock(status_lock_);
  if (is_final_phase(status_.phase)) return;  // read while the folder went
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
