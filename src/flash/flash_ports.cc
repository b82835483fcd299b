// flash::Flash: the port listing and the port look-ups built on it.
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "flash/cli_commands.h"
#include "flash/flash.h"
#include "flash/json_text.h"
#include "flash/messages.h"
#include "flash/selection.h"

namespace flash {
namespace {

using nlohmann::json;

// The record's vid may be either of two values, but its pid must be the one given.
// native_boot_port uses this to spot a second native device.
bool native_device(const json& record) {
  const json& vid = common::arg(record, "vid");
  return (usb_id(vid, "19d1") || usb_id(vid, "17d1")) && usb_id(common::arg(record, "pid"), "0001");
}

}  // namespace

// The tool's rows come first, then a bare port_name row for each scanned device path the tool did
// not list. A tool error is held back, so the scan can still give a usable listing.
json Flash::ports() {
  json listed;
  std::exception_ptr tool_error;
  try {
    listed = command(list_ports_args(), kListPortsSeconds);
  } catch (const common::Error&) {
    tool_error = std::current_exception();
  }
  std::vector<json> entries;
  if (listed.is_array()) entries.assign(listed.begin(), listed.end());
  // New rows go into the same vector, so this count keeps the comparison to the tool's rows. With
  // two tool rows, a third row added by the scan is never compared.
  const std::size_t from_tool = entries.size();
  for (auto& path : scan_serial_devices(options_.dev_dir)) {
    bool known = false;
    for (std::size_t i = 0; i < from_tool && !known; ++i) known = is_text(common::arg(entries[i], "port_name"), path);
    if (!known) entries.push_back(json{{"port_name", std::move(path)}});
  }
  if (entries.empty()) {
    // Only when nothing was found does a failing tool fail the listing.
    if (tool_error) std::rethrow_exception(tool_error);
    // A failed tool leaves `listed` null and was rethrown above, so this is a tool that answered
    // with something other than an array. An empty array is a valid, empty listing.
    if (!listed.is_array()) throw common::Error(std::string(messages::kBadListing));
  }
  PortSettings settings = port_settings(profiles);
  json records = port_records(entries, settings, options_.native_roles ? options_.native_roles() : NativeUsbRoles{});
  // This must run before the next line moves the records away.
  json active = active_log_port(records);
  return ports_document(std::move(records), settings, std::move(active));
}

// Null unless the session's lease still lies ahead and its thread runs. The match is by identity,
// and the name returned comes from the current listing.
json Flash::active_log_port(const json& records) {
  auto s = state.lock();
  const auto& session = s->session;
  if (!session || session->deadline <= std::chrono::steady_clock::now() || !session->running()) return nullptr;
  for (const auto& record : records) {
    if (common::arg(record, "identity") == session->identity) return common::arg(record, "port_name");
  }
  return nullptr;
}

// Takes a fresh listing and needs both name and identity to match, so a choice made from an old
// listing fails instead of reaching another device under the same name.
json Flash::port(const json& request) {
  json document = ports();
  const json& name = common::arg(request, "port");
  const json& identity = common::arg(request, "portIdentity");
  for (const auto& record : document["ports"]) {
    if (common::arg(record, "port_name") == name && common::arg(record, "identity") == identity) return record;
  }
  throw common::Error(std::string(messages::kPortChanged));
}

// The deviceId ties the selected record to the port that appears in the "boot" role, since the
// port name may differ by then. Other native devices are ruled out before any command is sent.
std::string Flash::native_boot_port(const json& selected) {
  const json& device_id = common::arg(selected, "deviceId");
  json document = ports();
  for (const auto& record : document["ports"]) {
    if (common::arg(record, "deviceId") != device_id && native_device(record)) {
      throw common::Error(std::string(messages::kOtherNativeDevice));
    }
  }
  if (is_text(common::arg(selected, "nativeUsbRole"), "soc")) {
    json again = json::object();
    again["port"] = common::arg(selected, "port_name");
    again["portIdentity"] = common::arg(selected, "identity");
    // Called for its throw alone: the selection must still hold right before the command goes out.
    port(again);
    command(enter_boot_args(common::text(common::arg(selected, "port_name")).value_or("")), kEnterBootSeconds);
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timing.boot_port_wait;
  while (true) {
    document = ports();
    // Points into `document`, which the next turn replaces, so it must not outlive this turn.
    const json* found = nullptr;
    for (const auto& record : document["ports"]) {
      if (!is_text(common::arg(record, "nativeUsbRole"), "boot") || common::arg(record, "deviceId") != device_id) {
        continue;
      }
      if (found) throw common::Error(std::string(messages::kSeveralBootPorts));
      found = &record;
    }
    if (found) {
      std::string name = common::text(common::arg(*found, "port_name")).value_or("");
      if (!boot_port_unique(command(list_ports_args(), kListPortsSeconds), name)) {
        throw common::Error(std::string(messages::kBootPortNotUnique));
      }
      return name;
    }
    // Tested after the look, so even a zero wait lists the ports once.
    if (std::chrono::steady_clock::now() >= deadline) throw common::Error(std::string(messages::kBootPortTimeout));
    std::this_thread::sleep_for(options_.timing.boot_port_poll);
  }
}

// Looks once without waiting. No match gives nullopt, while two matches throw instead of picking
// one.
std::optional<json> Flash::native_resource_port(const json& selected, bool user) {
  std::string_view role = user ? "user" : "soc";
  const json& device_id = common::arg(selected, "deviceId");
  json document = ports();
  std::optional<json> found;
  for (const auto& record : document["ports"]) {
    if (!is_text(common::arg(record, "nativeUsbRole"), role) || common::arg(record, "deviceId") != device_id) continue;
    if (found) throw common::Error(std::string(messages::kSeveralResourcePorts));
    found = record;
  }
  return found;
}

}  // namespace flash
