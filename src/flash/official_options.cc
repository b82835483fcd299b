// The official options of a flash request: the project's and the chosen
// module, the device's report read over its port under the device-write
// lock, and the recommendation for the device; and the official image a
// flash request asks for, built on them.
#include <fmt/format.h>

#include <array>

#include "common/error.h"
#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"
#include "flash/flash.h"
#include "flash/messages.h"
#include "flash/identify.h"
#include "flash/official_rules.h"
#include "flash/router.h"
#include "project/store.h"

namespace flash {
namespace {

namespace fs = std::filesystem;
using firmware_catalog::FirmwareCatalog;
using firmware_catalog::Module;
using nlohmann::json;

// One attempt at making the device report itself, with both values handed unchanged to
// probe_messages. The steps run in array order until enough is known, so moving an entry changes
// which setting reaches the device first.
struct ProbeStep {
  std::uint64_t baud;
  bool binary;
};

// Step 1 runs only for a native-USB SoC port.
constexpr std::array<ProbeStep, 6> kProbeSchedule = {
    ProbeStep{3000000, true}, ProbeStep{6000000, true}, ProbeStep{2000000, true},
    ProbeStep{1500000, true}, ProbeStep{115200, true},  ProbeStep{115200, false},
};

// The text of `value` when its trimmed form is not empty.
std::optional<std::string> non_blank(const json& value) {
  auto text = common::text(value);
  if (!text || common::trim(*text).empty()) return std::nullopt;
  return text;
}

// The project's board text: its "board", else its "model".
std::optional<std::string> board_text(const json& record) {
  if (auto board = non_blank(common::arg(record, "board"))) return board;
  return non_blank(common::arg(record, "model"));
}

// Looks the board text up in the catalog, then falls back to the t6401 module when the board
// passes is_t6401_generic_report. An empty result means no project module, and the comparisons
// against it further on are skipped.
std::optional<Module> project_module(const FirmwareCatalog& catalog, const std::optional<std::string>& board) {
  if (!board) return std::nullopt;
  if (auto module = catalog.project_module(*board)) return module;
  if (is_t6401_generic_report(*board, "Vyx5301")) return catalog.project_module("t6401");
  return std::nullopt;
}

// A T6401 board whose device reports only the generic controller: its
// firmware is the project module's, whatever module the report names.
bool generic_controller(const std::optional<Module>& project, const std::optional<std::string>& board,
                        std::string_view reported) {
  return project && board && is_t6401_generic_report(*board, reported);
}

// The module the user chose with "officialModel", checked against the
// mode and the project module; nullopt when none was chosen.
std::optional<Module> chosen_module(const FirmwareCatalog& catalog, const json& request,
                                    const std::optional<Module>& project) {
  auto text = common::text(common::arg(request, "officialModel"));
  if (!text) return std::nullopt;
  auto wanted = common::trim(*text);
  const auto& modules = catalog.modules();
  auto it = std::ranges::find_if(modules, [&](const Module& m) { return equal_ignoring_ascii_case(m.name, wanted); });
  if (it == modules.end()) throw common::Error(std::string(messages::kOfficialModelInvalid));
  if (common::arg(request, "mode") != "full") throw common::Error(std::string(messages::kOfficialModelFullOnly));
  if (project && project->name != it->name) throw common::Error(std::string(messages::kOfficialModelNotProject));
  return *it;
}

// The catalog's module for a reported model, else for its part before
// the first "_".
std::optional<Module> reported_module(const FirmwareCatalog& catalog, std::string_view model) {
  // The whole name goes first, so a catalog name that itself holds an underscore is not cut.
  // Otherwise "A_B_C" is looked up as "A".
  if (auto module = catalog.project_module(model)) return module;
  auto cut = model.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  return catalog.project_module(model.substr(0, cut));
}

// Takes the version from the first trimmed line that matches. "BASEINFO: X,Quelor-SoC_V1033_Y"
// gives "V1033", with the letter in the device's own case; the underscore after the digits is
// required.
std::optional<std::string> device_version(const std::vector<std::string>& lines) {
  static const boost::regex pattern(R"((?i)^BASEINFO:\s*[^,\s]+[,\s]+Quelor(?:-SoC)?_(V[0-9]+)_)");
  for (const auto& line : lines) {
    boost::smatch match;
    std::string trimmed(common::trim(line));
    if (boost::regex_search(trimmed, match, pattern)) return match[1].str();
  }
  return std::nullopt;
}

// Returns the first hit as text, so leading zeros survive. "firmware[12]" fills group 1 and "+FW:
// Quelor V1033 12" fills group 2, hence the test of which group took part.
std::optional<std::string> device_firmware_number(const std::vector<std::string>& lines) {
  static const boost::regex pattern(
      R"((?i)(?:\bfirmware\[([0-9]{1,6})\]|\+FW:\s*Quelor(?:-SoC)?\s+V[0-9]+\s+([0-9]{1,6})\b))");
  for (const auto& line : lines) {
    boost::smatch match;
    if (boost::regex_search(line, match, pattern)) return match[1].matched ? match[1].str() : match[2].str();
  }
  return std::nullopt;
}

bool has_hw_line(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    auto rest = common::trim(line);
    return rest.size() >= 3 && equal_ignoring_ascii_case(rest.substr(0, 3), "+HW");
  });
}

std::string joined_names(const FirmwareCatalog& catalog) {
  return fmt::format("{}", fmt::join(catalog.names(), messages::kNumberJoiner));
}

// What the probes found out about the device.
struct DeviceReport {
  std::vector<std::string> lines;
  std::string model;  // the reported model, M
  Module module;      // the device's module (the project's for a generic controller)
  bool generic = false;
  std::optional<std::string> version;
};

}  // namespace

// Settles the project and chosen modules, probes the port under the device lock, checks the
// reported module against both, then has source_release build the reply and trims it to the
// device. A chosen module can replace the device's answer in two cases: neither port nor image is
// named, or probing yields neither a model nor a +HW line. With version_only, a successful probe
// returns just "requiredVersion", null when a full flash read none.
json Flash::official_soc_options(const fs::path& root, const json& request, bool version_only) {
  auto catalog = this->catalog.load(state_dir, official_client());
  const auto& id = common::arg(request, "id");
  auto board = board_text(project::read_project(root, id));
  auto project = project_module(*catalog, board);
  auto chosen = chosen_module(*catalog, request, project);
  // Dereferences chosen, so it may be called only where chosen has been tested.
  auto manual = [&] {
    json reply = source_release(root, id, *chosen, std::nullopt, std::nullopt, false, false, true);
    reply["modelSource"] = "manual";
    return reply;
  };
  const auto& port_name = common::arg(request, "port");
  const auto& chosen_sha = common::arg(request, "officialSocSha256");
  // A named image blocks this shortcut: with "officialSocSha256" present the code goes on to the
  // port even though a module was chosen.
  if ((!port_name.is_string() || port_name.get<std::string>().empty()) && chosen && chosen_sha.is_null()) {
    return manual();
  }

  json record = port(request);
  const auto& role = common::arg(record, "nativeUsbRole");
  if (role == "boot") throw common::Error(std::string(messages::kDeviceInBoot));
  if (!role.is_null() && role != "soc") throw common::Error(std::string(messages::kProbeSocPort));
  std::string device = common::text(common::arg(record, "port_name")).value_or("");
  const bool script = common::arg(request, "mode") == "script";

  DeviceReport report;
  bool stopped = false;
  {
    auto lock = lock_device();
    bool read = false;
    std::optional<common::Error> last_error;
    for (std::size_t step = role == "soc" ? 0 : 1; step < kProbeSchedule.size() && !stopped; ++step) {
      std::vector<std::string> lines;
      try {
        lines = probe_messages(device, kProbeSchedule[step].baud, kProbeSchedule[step].binary);
      } catch (...) {
        // A failed step does not end the probing. Its error replaces an earlier one and is used
        // only if no step could be read.
        last_error = common::as_error(std::current_exception());
        if (!last_error) throw;
        continue;
      }
      // Lines are appended before the search, so the model, version and number may come from
      // different steps.
      report.lines.insert(report.lines.end(), lines.begin(), lines.end());
      auto model = device_firmware_model(report.lines);
      read = true;
      if (!model) continue;
      report.model = *model;
      auto module = reported_module(*catalog, report.model);
      if (!module) throw common::Error(fmt::format(fmt::runtime(messages::kReportedModelUnknown), report.model));
      report.generic = generic_controller(project, board, report.model);
      // A generic report implies a project, so the dereference holds. The project comparison below
      // then passes by construction, because the project's module is compared with itself.
      report.module = report.generic ? *project : *module;
      if (project && project->name != report.module.name) {
        throw common::Error(fmt::format(fmt::runtime(messages::kDeviceNotProject), report.model, report.module.name,
                                        project->name));
      }
      if (chosen && chosen->name != report.module.name) {
        throw common::Error(fmt::format(fmt::runtime(messages::kDeviceNotChosen), report.module.name));
      }
      report.version = device_version(report.lines);
      // A full flash stops at the first model, with or without a version. A script flash needs the
      // version too: a model read at 6000000 baud without one sends the loop on to 2000000.
      stopped = !script || report.version.has_value();
    }
    lock.close();
    if (!stopped) {
      // With a model present only a script flash gets here, since a full flash would have stopped;
      // what is missing is the version.
      auto model = device_firmware_model(report.lines);
      if (model) {
        if (auto module = reported_module(*catalog, *model)) {
          auto name = generic_controller(project, board, *model) ? project->name : module->name;
          throw common::Error(fmt::format(fmt::runtime(messages::kNoDeviceVersionRead), name));
        }
      }
      // Comes before the manual fallback on purpose of order: a device that sent a +HW line
      // without a readable model ends in an error even when a module was chosen.
      if (has_hw_line(report.lines)) throw common::Error(std::string(messages::kUnsupportedHw));
      if (chosen) {
        port(request);
        return manual();
      }
      // This message needs every step to have thrown. A single step that returned, even with no
      // lines, leads to the no-match message instead.
      if (!read && last_error) throw common::Error(std::string(messages::kProbeUnreadable), *last_error);
      throw common::Error(fmt::format(fmt::runtime(messages::kNoMatchingHw), joined_names(*catalog)));
    }
  }
  port(request);
  json version = report.version ? json(*report.version) : json(nullptr);
  if (version_only) return {{"requiredVersion", version}};

  auto number = script ? device_firmware_number(report.lines) : std::nullopt;
  bool latest = common::arg(request, "recommendMode") == true && script;
  // Version and number bind the release only for a script flash; a full flash passes neither and
  // is limited by the floor below.
  json reply = source_release(root, id, report.module, script ? report.version : std::nullopt, number, latest,
                              report.generic, common::arg(request, "officialModel").is_string());
  // Keeps a full flash from going backwards: with a floor of 1033, an entry of V1032 goes and
  // V1033 stays. Without a readable device version there is no floor and the candidates stay as
  // they came.
  auto floor = !script && report.version ? firmware_version_number(*report.version) : std::nullopt;
  if (floor) {
    keep_versions_from(reply["candidates"], *floor);
    auto selected = common::text(common::arg(reply["selected"], "version"));
    auto selected_number = selected ? firmware_version_number(*selected) : std::nullopt;
    // The selection is a separate value that trimming the candidates does not touch, so it is
    // tested on its own; an unreadable version clears it too.
    if (!selected_number || *selected_number < *floor) reply["selected"] = nullptr;
    if (reply["candidates"].empty()) {
      throw common::Error(fmt::format(fmt::runtime(messages::kNoUpgradeImage), *report.version));
    }
  }
  // The generic report leaves the firmware number open, so nothing may stay preselected. While
  // this flag is true, official_source_soc refuses to choose an image by itself.
  if (report.generic && script && !number) {
    reply["requiresFirmwareConfirmation"] = true;
    reply["selected"] = nullptr;
    reply["selectionMessage"] = messages::kT6401ConfirmNumber;
  }
  reply["modelSource"] = report.generic ? "project" : "hw";
  reply["reportedHardware"] = report.model;
  reply["reportedVersion"] = version;
  return reply;
}

// Builds the options afresh and turns them into one image to download, so a digest picked from an
// earlier reply must still be listed now. Script mode matches the digest through
// selected_script_soc, full mode by searching the candidates; without a digest,
// unique_official_soc must settle on one image.
fs::path Flash::official_source_soc(const fs::path& root, const json& request) {
  json options = official_soc_options(root, request, false);
  auto mode = common::text(common::arg(request, "mode"));
  auto chosen = common::text(common::arg(request, "officialSocSha256"));
  if (chosen && mode == "script") {
    if (!common::arg(options, "requiredVersion").is_string()) throw common::Error(std::string(messages::kNoDeviceVersion));
    if (!common::arg(options, "model").is_string()) throw common::Error(std::string(messages::kNoDeviceModel));
    return download_official_soc(selected_script_soc(options, *chosen));
  }
  if (chosen) {
    if (mode != "full" || !common::arg(request, "officialModel").is_string()) {
      throw common::Error(std::string(messages::kChooseModelFirst));
    }
    const auto& candidates = common::arg(options, "candidates");
    if (candidates.is_array()) {
      for (const auto& entry : candidates) {
        auto digest = common::text(common::arg(entry, "sha256"));
        if (digest && equal_ignoring_ascii_case(*digest, *chosen)) return download_official_soc(entry);
      }
    }
    throw common::Error(std::string(messages::kSocNoLongerListed));
  }
  // Must precede the automatic choice, which falls back to "firmwareNumber" when the device's
  // number is missing and could settle on an unconfirmed one.
  if (common::arg(options, "requiresFirmwareConfirmation") == true) {
    throw common::Error(std::string(messages::kT6401NumberUnconfirmed));
  }
  json entry;
  try {
    entry = unique_official_soc(options);
  } catch (const common::Error&) {
    throw common::Error::caused_by(single_choice_context(options, mode == "script"), std::current_exception());
  }
  return download_official_soc(entry);
}

// Registers the options lookup with version_only off, so a caller gets the whole reply.
void add_official_routes(RouteTable& table) {
  table.emplace("official-firmware", [](const std::shared_ptr<Flash>& service, const fs::path& root, const json& body) {
    return service->official_soc_options(root, body, false);
  });
}

}  // namespace flash
