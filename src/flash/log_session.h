// The device-log session thread: what log/connect hands it, the baud-rate
// and mode pairs it tries, and its body. The thread reads the device with
// the tool's log viewer, writes each log entry into the session's status
// under the state mutex while the session still carries its token, and at
// the end frees the port and writes one final text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash/flash.h"
#include "flash/locks.h"

namespace flash {

// Owned by the session thread from its start; dropped when it ends.
struct LogContext {
  std::shared_ptr<Flash> service;  // keeps the service alive
  std::string token;               // the session this thread serves
  std::optional<std::string> marker;  // "STUDIO_READY <32 hex>", if any
  nlohmann::json port_record;
  std::uint64_t baud = 0;  // the session's baud rate
  SerialPortLock locks;    // closed at Finish, under the state mutex
};

// One try of the log viewer.
struct LogTry {
  std::uint64_t baud;
  bool binary;
  bool operator==(const LogTry&) const = default;
};

// The pairs in the order they are tried, each once: the session rate,
// 6,000,000, 2,000,000, 1,500,000 and 115,200 in binary, then 115,200
// and the session rate as text.
std::vector<LogTry> log_candidates(std::uint64_t baud);

// The thread body. Never throws: whatever goes wrong ends up in the
// session's final status.
void run_log_session(LogContext& context) noexcept;

}  // namespace flash
