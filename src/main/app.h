// App: the service state shared by every HTTP handler. Created once by
// `run`, always held through a shared_ptr, changed only through the
// mutexes it contains.
//
// Lock order: `write_lock` before the previews lock; `device_tokens_lock`
// is held only while a token is issued or checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "flash/flash.h"
#include "http/response.h"
#include "preview/previews.h"
#include "wdx/session.h"
#include "wdx_acceptance/acceptance.h"

namespace service {

struct App {
  std::filesystem::path root;    // canonical source-workspaces directory
  std::filesystem::path engine;  // the PC simulator engine executable
  std::filesystem::path libs;    // the simulator's default-libraries directory

  // Serialises project import and delete, draft resolution, and resource
  // status and attach. Guards no data of its own.
  std::mutex write_lock;

  std::mutex device_tokens_lock;
  std::map<std::string, std::string> device_tokens;  // origin -> token; guarded by device_tokens_lock

  // The simulator previews; every call into the registry holds
  // `previews_lock` for the whole call (stop_all's wait included).
  std::mutex previews_lock;
  preview::Previews previews;  // guarded by previews_lock

  // The serial-screen debugging session (at most one), behind its own
  // mutex; drained and expired by the ticker between requests.
  wdx::Wdx wdx;

  // The flashing service; App holds the only long-lived reference.
  std::shared_ptr<flash::Flash> flash;

  // Serial-screen acceptance: submissions, reports and its own worker
  // threads, shut down by `run` before the previews and the flashing service.
  std::unique_ptr<wdx_acceptance::Acceptance> acceptance;

  std::uint16_t port = 0;         // the main listener's bound port
  std::uint16_t device_port = 0;  // the device-helper listener's bound port

  // Runs the JSON operation at `path` with `body` (an object). Blocks;
  // called on the blocking pool. Throws common::Error for an operation
  // failure (400), anything else for an abnormal end (500).
  http::Response dispatch(std::string_view path, const common::json& body);

  // Runs the MCP operation {"operation", "arguments"} of `body` (the
  // forwarded tool call of the MCP bridge). Same contract as dispatch.
  common::json mcp(const common::json& body);
};

}  // namespace service
