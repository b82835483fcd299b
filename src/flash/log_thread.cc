#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "flash/log_session.h"
#include "flash/logs.h"
#include "flash/messages.h"
#include "process/runner.h"

namespace flash {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whether the state still holds the session of `token`.
bool current(const State& s, const std::string& token) { return s.session && s.session->token == token; }

bool expired(const Session& session) { return Clock::now() >= session.deadline; }

// The status text of a session whose thread ends.
std::string final_text(const Session& session, const std::optional<std::string>& error) {
  if (expired(session)) return std::string(messages::kLogDisconnected);
  if (error) return fmt::format(fmt::runtime(messages::kLogFailed), *error);
  const json& logs = common::arg(session.status, "logs");
  if (!logs.is_array() || logs.empty()) return std::string(messages::kLogSilent);
  return std::string(messages::kLogStopped);
}

// One run of the log viewer. Returns whether it delivered a log entry;
// `remembered` takes the try's error, if it had one.
bool attempt(LogContext& context, LogTry pair, std::optional<std::string>& remembered) {
  Flash& service = *context.service;
  std::atomic<bool> alive{false};
  std::mutex error_mutex;
  std::optional<std::string> error;  // guarded by error_mutex
  const auto quiet_limit = Clock::now() + service.options().timing.log_quiet;

  auto stop = [&] {
    {
      auto s = service.state.lock();
      if (!current(*s, context.token) || expired(*s->session)) return true;
    }
    return !alive.load() && Clock::now() >= quiet_limit;
  };
  auto on_line = [&](std::string_view line) {
    std::optional<std::string> text = log_line(line);
    if (!text) {
      if (auto message = cli_log_error(line)) {
        std::lock_guard lock(error_mutex);
        error = std::move(message);
      }
      return;
    }
    alive.store(true);
    auto s = service.state.lock();
    if (!current(*s, context.token)) return;
    json& status = s->session->status;
    status["status"] = fmt::format(fmt::runtime(messages::kLogConnected), pair.baud);
    record_verification_log(status, context.marker, *text);
    append(status["logs"], *text);
  };

  std::string port = common::text(common::arg(context.port_record, "port_name")).value_or("");
  std::optional<std::string> run_error;
  try {
    auto command = log_command(service.cli, port, pair.baud, pair.binary, pair.binary);
    // The tool reads the port: it holds the port's locks for as long as it lives.
    for (const LockFile* lock : {&context.locks.port, &context.locks.device}) {
      if (lock->is_open()) command.inherited_fds.push_back(lock->fd());
    }
    process::run_child(command, kLogSessionTimeLimit, std::nullopt, stop, on_line);
  } catch (const common::Error& e) {
    run_error = e.joined();
  }
  {
    std::lock_guard lock(error_mutex);
    if (error) {
      remembered = std::move(error);
    } else if (run_error) {
      remembered = std::move(run_error);
    }
  }
  return alive.load();
}

}  // namespace

std::vector<LogTry> log_candidates(std::uint64_t baud) {
  const LogTry order[] = {{baud, true},      {6000000, true}, {2000000, true}, {1500000, true},
                          {115200, true},    {115200, false}, {baud, false}};
  std::vector<LogTry> pairs;
  for (const LogTry& pair : order) {
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
  }
  return pairs;
}

void run_log_session(LogContext& context) noexcept {
  Flash& service = *context.service;
  std::optional<std::string> remembered;
  try {
    for (const LogTry& pair : log_candidates(context.baud)) {
      {
        auto s = service.state.lock();
        if (!current(*s, context.token) || expired(*s->session)) break;
      }
      if (attempt(context, pair, remembered)) break;
    }
  } catch (const std::exception& e) {
    auto error = common::as_error(std::current_exception());
    remembered = error ? error->joined() : std::string(e.what());
  } catch (...) {
    remembered = "unknown failure";
  }
  // Finish: the port is free before anyone can see the session ended.
  auto s = service.state.lock();
  context.locks.port.close();
  context.locks.device.close();
  if (!current(*s, context.token)) return;
  Session& session = *s->session;
  try {
    std::string text = final_text(session, remembered);
    session.status["running"] = false;
    session.status["status"] = std::move(text);
  } catch (...) {
    // Out of memory: the thread is gone all the same, so nobody waits on it.
    try {
      session.status["running"] = false;
    } catch (...) {
    }
  }
}

}  // namespace flash
