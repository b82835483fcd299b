// flash::Flash::probe_messages: a short run of the tool's log viewer and
// the collector of what it printed.
#include <mutex>

#include "flash/flash.h"
#include "flash/logs.h"
#include "process/runner.h"

namespace flash {
namespace {

// Called from both reader threads of the run: each slot has its mutex.
class MessageCollector {
 public:
  void operator()(std::string_view line) {
    if (auto text = log_line(line)) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(*text));
    } else if (auto error = cli_log_error(line)) {
      std::lock_guard lock(error_mutex_);
      last_error_ = std::move(error);
    }
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::optional<std::string> last_error() {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;  // guarded by lines_mutex_
  std::mutex error_mutex_;
  std::optional<std::string> last_error_;  // guarded by error_mutex_
};

}  // namespace

std::vector<std::string> Flash::probe_messages(std::string_view port, std::uint64_t baud, bool binary) const {
  MessageCollector collector;
  process::run_child(log_command(cli, port, baud, binary, binary), options_.timing.probe_limit, std::nullopt,
                     [] { return false; }, [&](std::string_view line) { collector(line); });
  std::vector<std::string> lines = collector.lines();
  if (lines.empty()) {
    if (auto error = collector.last_error()) throw common::Error(std::move(*error));
  }
  return lines;
}

}  // namespace flash
