// The source operations of the device-helper API: verify/start,
// source/start and source/preflight. Each may import the page's source
// package, into the workspace or into a temporary workspace of its own
// that is removed whatever happens, then hands its request on.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/files.h"
#include "common/text.h"
#include "design_flash/design_flash.h"
#include "main/device_api.h"
#include "project/import.h"
#include "project/store.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using common::arg;
using common::json;

bool filled_text(const json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The two starts and the preflight ask for a port, a device and a mode;
// starting a script also needs the page's firmware confirmation.
void check_choice(std::string_view operation, const json& body) {
  if (operation == "verify/start") return;
  const json& mode = arg(body, "mode");
  bool chosen = arg(body, "source").is_object() && filled_text(arg(body, "port")) &&
                filled_text(arg(body, "port_identity")) && arg(body, "artifact_id").is_null() &&
                (mode == "full" || mode == "script");
  if (chosen && operation == "source/start" && mode == "script") chosen = arg(body, "confirmedFirmware") == true;
  if (!chosen) throw common::Error("请选择串口和烧录方式，并核对当前底层固件。");
}

// The device board a package imported into a temporary workspace is
// tagged with: its own "board", which must not be blank.
std::string device_board(const json& source) {
  const json& board = arg(source, "board");
  if (!board.is_string() || common::trim(board.get_ref<const std::string&>()).empty()) {
    throw common::Error("设备包缺少项目型号。");
  }
  return board;
}

// Imports the package into `workspace` and answers the stored project's id.
json import_source(App& app, const fs::path& workspace, const json& source, const std::optional<std::string>& board) {
  auto prepared = project::prepare_with_board(source, board);
  std::lock_guard lock(app.write_lock);
  return arg(project::store(workspace, prepared.record, prepared.archive), "id");
}

json preflight_request(const json& body, const json& project_id) {
  return {{"id", project_id},
          {"port", arg(body, "port")},
          {"portIdentity", arg(body, "port_identity")},
          {"mode", arg(body, "mode")},
          {"recommendMode", arg(body, "recommendMode")}};
}

}  // namespace

json source_operation(App& app, std::string_view operation, const json& body, const SourceCalls& calls) {
  check_choice(operation, body);
  json request = body;
  bool verify = operation == "verify/start";
  request["verify_device"] = verify;
  if (verify) request["mode"] = "script";
  if (operation != "source/start") {
    request["soc"] = nullptr;
    request["officialSocSha256"] = nullptr;
  }
  std::optional<flash::TempDir> temporary;
  if (!verify || arg(body, "design_source") == true) {
    request["autoFirmware"] = true;
    temporary.emplace(common::make_unique_directory(app.root, ".tmp"));
  }
  const fs::path& workspace = temporary ? temporary->path() : app.root;
  if (const json& source = arg(body, "source"); !source.is_null()) {
    std::optional<std::string> board;
    if (temporary) board = device_board(source);
    request["project_id"] = import_source(app, workspace, source, board);
  }
  if (operation == "source/preflight") return calls.preflight(app, workspace, preflight_request(body, arg(request, "project_id")));
  return calls.start(app, workspace, request);
}

const SourceCalls& service_source_calls() {
  static const SourceCalls calls{
      [](App& app, const fs::path& workspace, const json& request) {
        return design_flash::start_mcp(*app.flash, workspace, request);
      },
      [](App& app, const fs::path& workspace, const json& request) {
        return flash::Flash::dispatch(app.flash, workspace, "official-firmware", request);
      },
  };
  return calls;
}

void add_source_operations(DeviceTable& table) {
  for (std::string_view name : {"verify/start", "source/start", "source/preflight"}) {
    table[std::string(name)] = [](App& app, const DeviceCall& call) {
      return source_operation(app, call.operation, call.body, service_source_calls());
    };
  }
}

}  // namespace service
