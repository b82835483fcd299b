// The two starts for callers other than the local workspace page:
// start_mcp turns a loosely given request (an AI tool's, the device
// helper's, acceptance's) into a flash request for a source project or a
// designer artifact; start_design flashes a designer artifact after
// verifying it again under the device lock.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/random.h"
#include "design_flash/design_flash.h"
#include "flash/flash.h"
#include "flash/messages.h"
#include "flash/start_fail.h"
#include "project/store.h"

namespace design_flash {
namespace {

namespace fs = std::filesystem;
using common::arg;
using flash::Flash;
using flash::fail;
using flash::ScriptPayload;
namespace messages = flash::messages;
using nlohmann::json;

// The type test must come first, because get<std::string>() throws on a JSON value that is not a
// string.
bool is_uuid(const json& value) { return value.is_string() && common::is_uuid_text(value.get<std::string>()); }

// The job an earlier start with this request id made, or nullopt.
std::optional<json> earlier_job(Flash& service, const json& request_id) {
  try {
    return service.job({{"requestId", request_id}});
  } catch (const common::Error&) {
    // Any common::Error from the lookup counts as "no such job", so the caller goes on as with a
    // first start.
    return std::nullopt;
  }
}

// start_design's repeated start: the job of the request's "requestId",
// when its artifact, port and mode are the request's.
std::optional<json> repeated_design(Flash& service, const json& work) {
  // A request id stands for one start. Repeating it with the same artifact, port and mode returns
  // the existing job; reusing it with different values is an error, not a second flash. The
  // artifact is compared through "id", which start_design fills from "artifactId" beforehand.
  auto record = earlier_job(service, arg(work, "requestId"));
  if (!record) return std::nullopt;
  if (arg(*record, "artifactId") != arg(work, "id") || arg(*record, "port") != arg(work, "port") ||
      arg(*record, "mode") != arg(work, "mode")) {
    fail(messages::kRequestMismatch);
  }
  return record;
}

// What start_mcp reads of its request.
struct McpStart {
  json request_id;
  // The artifact id when `artifact` is true, otherwise the project id.
  std::string target;
  bool artifact = false;
  std::string mode;
  // Empty when the request names no port; chosen_port then fills it with the suggested one, so it
  // is set before the flash request is built.
  std::optional<std::string> port;
};

McpStart read_mcp_start(const json& request) {
  McpStart in;
  in.request_id = arg(request, "request_id");
  if (!in.request_id.is_string()) fail(messages::kNeedRequestId);
  if (!is_uuid(in.request_id)) fail(messages::kBadRequestId);
  const json& project_id = arg(request, "project_id");
  const json& artifact_id = arg(request, "artifact_id");
  // Equal answers mean that both ids are strings or neither is. An id of another type counts as
  // not given: project_id "p1" with artifact_id 7 selects the project.
  if (project_id.is_string() == artifact_id.is_string()) fail(messages::kChooseTarget);
  in.artifact = artifact_id.is_string();
  in.target = (in.artifact ? artifact_id : project_id).get<std::string>();
  const json& mode = arg(request, "mode");
  if (mode.is_null()) {
    in.mode = "script";
  } else if (mode == "script" || mode == "full") {
    in.mode = mode.get<std::string>();
  } else {
    fail(messages::kBadMode);
  }
  const json& port = arg(request, "port");
  if (!port.is_null()) {
    // Null means "use the suggested port", but an empty string is refused instead of being taken
    // as null.
    if (!port.is_string() || port.get_ref<const std::string&>().empty()) fail(messages::kBadPortArgument);
    in.port = port.get<std::string>();
  }
  if (in.artifact && !arg(request, "soc").is_null()) fail(messages::kDesignUsesOwnSoc);
  return in;
}

// The listing's entry of the chosen port (the suggested one when none was
// given) and its identity, checked against "port_identity".
json chosen_port(Flash& service, const json& request, std::optional<std::string>& port) {
  // One listing serves both the suggestion and the lookup. `entry` points into it, so it must stay
  // alive until the identity has been copied into the return value.
  json listing = service.ports();
  if (!port) {
    auto suggested = common::text(arg(listing, "suggestedPort"));
    if (!suggested) fail(messages::kNoSuggestedPort);
    port = *suggested;
  }
  const json* entry = nullptr;
  for (const auto& record : arg(listing, "ports")) {
    if (arg(record, "port_name") == *port) {
      entry = &record;
      break;
    }
  }
  if (!entry) fail(messages::kPortGone);
  const json& identity = arg(*entry, "identity");
  const json& expected = arg(request, "port_identity");
  // Without "port_identity" there is nothing to compare, and whatever device is on the port is
  // accepted.
  if (!expected.is_null() && expected != identity) fail(messages::kDeviceSwapped);
  return identity;
}

}  // namespace

json start_mcp(Flash& service, const fs::path& root, const json& request) {
  McpStart in = read_mcp_start(request);
  // Looked up before the target and the ports are read, so a repeated request still gets its job
  // when the project has since changed or the device is unplugged. The port is compared just when
  // the caller named one.
  if (auto record = earlier_job(service, in.request_id)) {
    if (arg(*record, "artifactId") != in.target || arg(*record, "mode") != in.mode ||
        (in.port && arg(*record, "port") != *in.port)) {
      fail(messages::kRequestMismatch);
    }
    return *record;
  }

  json project_record;
  // The artifact is loaded here for its checks alone and the result is dropped; start_design loads
  // it again under the device lock. The project record is kept, because its board is needed for
  // the recovery target.
  if (in.artifact) {
    get(service, in.target);
  } else {
    project_record = project::read_project(root, in.target);
  }
  json identity = chosen_port(service, request, in.port);

  // "confirmedFirmware" is set here for every request; start_design refuses script mode without
  // it.
  json flash_request = {{"requestId", in.request_id},
                        {"port", *in.port},
                        {"portIdentity", identity},
                        {"mode", in.mode},
                        {"confirmedFirmware", true}};
  if (arg(request, "verify_device") == json(true)) {
    service.prepare_automatic_flash(identity);
    const json& session = arg(request, "recovery_session");
    // A recovery_session that is no UUID is ignored without an error. Otherwise "recovery" becomes
    // a three-element array: the session, the port identity and a pair such as ["design",
    // framework] or ["source", board].
    if (is_uuid(session)) {
      json target = in.artifact
                        ? json{"design", arg(get(service, in.target).record, "framework")}
                        : json{"source", arg(project_record, "board")};
      flash_request["recovery"] = {session, identity, std::move(target)};
    }
    // Set when recovery_soc yields an image for this request. start_design does not rely on the
    // flag alone: it calls recovery_soc again under the lock.
    if (in.artifact && service.recovery_soc(flash_request)) flash_request["reuseVerifiedSoc"] = true;
  }

  if (in.artifact) {
    flash_request["artifactId"] = in.target;
    return start_design(service, flash_request);
  }
  flash_request["id"] = in.target;
  for (const char* key : {"soc", "autoFirmware", "officialSocSha256"}) flash_request[key] = arg(request, key);
  return service.start(root, flash_request);
}

json start_design(Flash& service, const json& request) {
  json work = request;
  work["id"] = arg(request, "artifactId");
  if (!is_uuid(arg(work, "requestId"))) fail(messages::kBadRequestId);
  const json& mode = arg(work, "mode");
  const bool script = mode == "script";
  // Mode "full" passes with or without confirmation, "script" needs confirmedFirmware to be JSON
  // true, and any other mode, null included, is refused.
  if (!(script && arg(work, "confirmedFirmware") == json(true)) && mode != "full") {
    fail(messages::kConfirmDesignFirmware);
  }
  if (auto record = repeated_design(service, work)) return *record;

  flash::LockFile lock = service.lock_device();
  // Asked a second time because the same request may have started a job between the first check
  // and taking the lock. The first check spares a plain repeat the lock altogether.
  if (auto record = repeated_design(service, work)) return *record;
  json port_record = service.port(work);
  if (arg(port_record, "recommended") != json(true) && arg(work, "manualPort") != json(true)) {
    fail(messages::kNotRecommendedPort);
  }
  // Verified while the lock is held, shortly before launch, so an earlier check made by start_mcp
  // is not what the flash depends on.
  Artifact artifact = get(service, arg(work, "id"));
  Flash::InstalledSoc installed = service.installed_soc();
  const bool reuse = arg(work, "reuseVerifiedSoc") == json(true);
  // Reuse is allowed just when the image found for the recovery is still the installed one; a
  // firmware image replaced in the meantime stops the start here.
  if (reuse && service.recovery_soc(work) != installed.image) fail(messages::kRecoveryChanged);
  // The operands are ordered so that the probe runs last: full mode and a reused image never reach
  // it. Any answer other than "matched" stops the start.
  if (script && !reuse && service.probe_bundled_firmware(port_record, installed.facts) != "matched") {
    auto name = common::text(arg(installed.facts, "name"));
    throw common::Error(fmt::format(fmt::runtime(messages::kDesignFirmwareUnconfirmed),
                                    name.value_or(std::string(messages::kBundledFirmwareName))));
  }
  ScriptPayload payload = script ? ScriptPayload{ScriptPayload::kImage, artifact.dir / "script.bin"}
                                 : ScriptPayload{ScriptPayload::kDirectory, artifact.dir / "staging"};
  // The lock moves into the launch request. Every exit before this point, by return or by
  // exception, destroys the local lock instead.
  return service.launch(flash::LaunchRequest{work, arg(artifact.record, "projectName"), std::move(lock),
                                             installed.image, std::nullopt, std::move(payload), std::nullopt,
                                             std::nullopt});
}

}  // namespace design_flash
