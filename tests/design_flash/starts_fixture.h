// A flashing service whose tool lists one recommended CH343 port, completes
// every flash, answers a firmware probe as the installed firmware would,
// and whose resource directory holds that installed firmware. Used by the
// tests of the MCP and designer starts and of designer artifacts.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/files.h"
#include "common/sha256.h"
#include "design_flash/design_flash.h"
#include "flash/project_fixture.h"
#include "flash/service_fixture.h"

namespace flash_test {

class StartsTest : public ServiceTest {
 protected:
  static constexpr const char* kPort = "/dev/cu.wchusbserial1120";
  static constexpr const char* kImage = "Quelor-SoC_V1033_Vyx5303_103.soc";
  static constexpr const char* kImageBytes = "installed image bytes";
  // The ids of a start request and of a device verification.
  static constexpr const char* kRequestId = "0b6f4f7e-7d0a-4a8e-9a51-3c2b1d0e9f11";
  static constexpr const char* kSession = "5d1c7a2e-0f3b-4c6d-8e9f-a0b1c2d3e4f5";

  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(resources());
    std::filesystem::create_directories(root_ / "work");
    common::atomic_write(resources() / kImage, kImageBytes);
    manifest(base_manifest());
    tool();
  }

  std::filesystem::path resources() const { return root_ / "resources" / "_local" / "flash-resources"; }
  std::filesystem::path workspace() const { return std::filesystem::canonical(root_ / "work"); }

  static nlohmann::json firmware_record() {
    return {{"path", kImage},
            {"sha256", common::sha256_hex(kImageBytes)},
            {"id", "vyx6207-vyx5303-v1033-103"},
            {"name", "Vyx6207 firmware"},
            {"version", "V1033"},
            {"platform", "ccm4211"},
            {"baudRate", 6000000},
            {"capacityBytes", 1048576},
            {"luaBitWidth", 32},
            {"compileLua", false},
            {"frameworks", {"vyxui", "rexui"}},
            {"builtinModules", {"sys", "lcd"}}};
  }
  static nlohmann::json base_manifest() {
    return {{"firmware", firmware_record()},
            {"library", {{"id", "lib-1"}, {"name", "Tool library"}, {"sha256", "ab"}, {"path", "lib"},
                         {"files", nlohmann::json::array()}}}};
  }
  void manifest(const nlohmann::json& document) {
    common::atomic_write(resources() / "manifest.json", document.dump());
  }

  static nlohmann::json entry() { return {{"port_name", kPort}, {"vid", "1a86"}, {"pid", "55d3"}}; }

  // The probe's answer as the installed firmware gives it.
  static nlohmann::json probe_lines(const std::string& hardware = "Vyx5303_A10") {
    nlohmann::json out = nlohmann::json::array();
    for (std::string line : {"+HW: " + hardware, std::string("BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X"),
                             std::string("firmware[103]")}) {
      out.push_back({{"type", "log_entry"}, {"entry", {{"raw", line}}}});
    }
    return out;
  }

  // The tool lists `entries` (the CH343 port by default), completes every
  // flash and answers a probe with `probe`; `extra` adds switches.
  void tool(nlohmann::json extra = nlohmann::json::object(), std::vector<nlohmann::json> entries = {entry()},
            nlohmann::json probe = probe_lines()) {
    nlohmann::json switches = {
        {"flash run", {{"output", {{{"command", "flash.run"}, {"status", "ok"}}}}}},
        {"flash script", {{"output", {{{"command", "flash.script"}, {"status", "ok"}}}}}},
        {"log view-binary", {{"output", probe}}}};
    switches.update(extra);
    list_only(std::move(entries), switches);
  }

  std::string project(const std::map<std::string, std::string>& entries = {{"main.lua", "print(1)"}},
                      const std::string& board = "") {
    return store_project(workspace(), entries, board);
  }

  // The start AI tools, the device helper and acceptance make.
  nlohmann::json start_mcp(const nlohmann::json& body) {
    return design_flash::start_mcp(*service_, workspace(), body);
  }

  // The identity the service lists for kPort; null when it lists none.
  nlohmann::json identity() {
    nlohmann::json listing = service_->ports();
    for (const auto& record : listing["ports"]) {
      if (record["port_name"] == kPort) return record["identity"];
    }
    return nullptr;
  }

  // The job once its worker has finished.
  nlohmann::json finished(const nlohmann::json& record) {
    service_->shutdown();
    return service_->job({{"jobId", record["jobId"]}});
  }

  // How many calls of the tool began with `word`.
  std::size_t calls_of(const std::string& first, const std::string& second = "") const {
    std::size_t n = 0;
    for (const auto& args : calls()) {
      n += args.size() > 1 && args[0] == first && (second.empty() || args[1] == second);
    }
    return n;
  }
  // flash commands carry "--format jsonl" first.
  std::size_t flashes() const {
    std::size_t n = 0;
    for (const auto& args : calls()) n += args.size() > 2 && args[2] == "flash";
    return n;
  }
};

}  // namespace flash_test
