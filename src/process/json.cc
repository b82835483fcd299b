#include "process/json.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "process/runner.h"
#include "common/text.h"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

bool has_text_status(const nlohmann::json& value) {
  return common::arg(value, "status").is_string();
}

// The end found for the opener scanned last (the backward scan meets the
// openers of the output from its end to its start).
struct LastOpener {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};

// End (exclusive) of the bracketed text that starts at output[begin]
// ("{" or "["), brackets inside strings skipped; npos when it is not
// closed, mismatched or nested deeper than the JSON reader accepts.
// A directly nested opener that was scanned last is stepped over (or
// fails the scan) without scanning it again, so runs of openers such as
// "{{{{" cost linear time.
std::size_t bracket_end(std::string_view output, std::size_t begin, const LastOpener& last) {
  std::string open;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = begin; i < output.size(); ++i) {
    char c = output[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (i == last.begin && open.size() == 1) {
        // Every way that scan failed fails this one too.
        if (last.end == std::string_view::npos) return last.end;
        i = last.end - 1;
        continue;
      }
      if (open.size() >= static_cast<std::size_t>(common::kMaxJsonDepth)) break;
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != (c == '}' ? '{' : '[')) break;
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Lines of both streams in arrival order, the oldest dropped beyond the
// cap. Called from both reader threads.
class Collected {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    bytes_ += line.size() + (lines_.empty() ? 0 : 1);
    lines_.emplace_back(line);
    while (bytes_ > kJsonOutputCap && lines_.size() > 1) {
      bytes_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
    if (bytes_ > kJsonOutputCap) {
      std::string& only = lines_.front();
      std::size_t cut = only.size() - kJsonOutputCap;
      while (cut < only.size() && (static_cast<unsigned char>(only[cut]) & 0xC0) == 0x80) ++cut;
      only.erase(0, cut);
      bytes_ = only.size();
    }
  }

  std::string joined() {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(bytes_);
    bool first = true;
    for (const auto& line : lines_) {
      if (!first) out += '\n';
      first = false;
      out += line;
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::size_t bytes_ = 0;          // joined size of lines_; guarded by mutex_
};

std::chrono::nanoseconds limit_of(std::uint64_t seconds) {
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::nanoseconds::max())
                                     .count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

}  // namespace

std::optional<nlohmann::json> find_envelope(std::string_view output) {
  if (auto whole = common::parse(output); whole && has_text_status(*whole)) return whole;

  std::optional<nlohmann::json> found;
  std::size_t found_end = 0;
  LastOpener last;
  for (std::size_t begin = output.size(); begin-- > 0;) {
    if (output[begin] != '{' && output[begin] != '[') continue;
    std::size_t end = bracket_end(output, begin, last);
    last = {begin, end};
    // Only objects have members, so only a "{" can start the envelope.
    if (output[begin] != '{' || end == std::string_view::npos) continue;
    if (found && end < found_end) continue;  // does not enclose the one found
    auto value = common::parse(output.substr(begin, end - begin));
    if (!value || !has_text_status(*value)) continue;
    found = std::move(value);
    found_end = end;
  }
  return found;
}

nlohmann::json json(const Command& command, std::uint64_t seconds) {
  const auto started = Clock::now();
  const auto limit = limit_of(seconds);
  Collected collected;
  ExitStatus status = run_child(
      command, limit, std::nullopt, [] { return false; },
      [&collected](std::string_view line) { collected.add(line); });
  const auto elapsed = Clock::now() - started;
  const std::string output = collected.joined();

  std::optional<nlohmann::json> envelope = find_envelope(output);
  if (!envelope) {
    std::string reason = !status.success() && elapsed >= limit
                             ? fmt::format("设备工具执行超时（{} 秒）", seconds)
                             : fmt::format("设备工具未返回 JSON（{}）", status.text());
    std::string_view detail = common::first_chars(common::trim(output), kDetailChars);
    if (detail.empty()) throw common::Error(std::move(reason));
    throw common::Error(fmt::format("{} · {}", reason, detail));
  }
  if (status.success() && common::arg(*envelope, "status") == "ok") {
    return common::arg(*envelope, "data");
  }
  std::string why = "请检查工具包。";
  if (auto error = common::text(common::arg(*envelope, "error"))) {
    why = *error;
  } else if (auto message = common::text(common::arg(*envelope, "message"))) {
    why = *message;
  }
  throw common::Error(fmt::format("设备工具执行失败（{}） · {}", status.text(), why));
}

}  // namespace process
