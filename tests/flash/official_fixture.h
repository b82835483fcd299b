// A flashing service whose official firmware server is the origin
// stand-in (tools/origin/serve.py, its default content or a description
// given by the test), with a source workspace of stored projects.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "device_files/lab.h"
#include "firmware_catalog/catalog.h"
#include "flash/official_rules.h"
#include "origin/stand_in.h"
#include "project/import.h"
#include "project/store.h"
#include "service_fixture.h"

namespace flash_test {

class OfficialTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directories(root_ / "ws");
    workspace_ = std::filesystem::canonical(root_ / "ws");
  }

  void TearDown() override {
    origin_.reset();
    ServiceTest::TearDown();
  }

  // Starts the stand-in with its default content, or with `firmware` as
  // the description of its official catalog.
  test_origin::StandIn& origin(const nlohmann::json& firmware = nullptr) {
    std::vector<std::string> args;
    if (!firmware.is_null()) {
      common::atomic_write(root_ / "firmware.json", firmware.dump());
      args = {"--firmware", (root_ / "firmware.json").string()};
    }
    origin_ = std::make_unique<test_origin::StandIn>(args);
    return *origin_;
  }

  std::string base() const { return origin_->origin() + "/files/"; }

  // The service, its official server the stand-in (started with the
  // default content when no test started it).
  flash::Flash& official_service(flash::Options options = {}) {
    if (!origin_) origin();
    options.official_base = base();
    return service(std::move(options));
  }

  // Stores a project of one main.lua for `board`; returns its id.
  std::string project(const std::string& lua, const std::string& board) {
    auto prepared = project::prepare_bytes(lua, "main.lua", board, std::nullopt);
    project::store(workspace_, prepared.record, prepared.archive);
    return prepared.record["id"];
  }

  // The stand-in's request count for a path under /files/.
  int requests(const std::string& files_path) {
    auto counts = origin_->control("/__stats")["counts"];
    return counts.value("/files/" + flash::download_path(files_path), 0);
  }

  // A catalog candidate for the stand-in's image at `path`.
  nlohmann::json candidate(const std::string& path) {
    auto facts = origin_->control("/__stats")["images"][path];
    auto name = path.substr(path.rfind('/') + 1);
    return {{"name", name}, {"url", base() + flash::download_path(path)}, {"sha256", facts["sha256"]}, {"size", facts["size"]}};
  }

  std::filesystem::path workspace_;
  std::unique_ptr<test_origin::StandIn> origin_;
};

// A probe answer of a lab device: `lines` at `baud` in `mode`.
inline nlohmann::json probe(std::uint64_t baud, const std::string& mode, nlohmann::json lines) {
  return {{"baud", baud}, {"mode", mode}, {"lines", std::move(lines)}};
}

// Beside the firmware server, one device of the lab on a port of its own
// (started by `device`), whose probe answers as the lab's default board at
// 6,000,000 baud; the source-firmware catalog is the built-in one.
class OfficialLabTest : public OfficialTest {
 protected:
  void SetUp() override {
    if (!lab::available()) GTEST_SKIP() << "the lab publishes ports under /dev and needs root";
    OfficialTest::SetUp();
    // The lab's control sockets need a short path: the lab lives in a
    // short directory that root_/lab points to.
    char dir[] = "/tmp/qof-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    lab_dir_ = dir;
    std::filesystem::rename(root_ / "lab" / "lab.json", lab_dir_ / "lab.json");
    std::filesystem::remove(root_ / "lab");
    std::filesystem::create_directory_symlink(lab_dir_, root_ / "lab");
    ::setenv("QUELOR_LAB", lab_dir_.c_str(), 1);
    // The built-in source-firmware catalog, read from a file: no download.
    common::atomic_write(root_ / "source-firmware.json", std::string(firmware_catalog::builtin_document()));
    ::setenv(std::string(firmware_catalog::kFileVariable).c_str(), (root_ / "source-firmware.json").c_str(), 1);
    std::random_device random;
    port_name_ = fmt::format("usbserial-of{}x{}", ::getpid(), random() % 1000000);
    // Probes go through lab_probe_tool.py, which ends each one once the
    // device has answered (at once where it gives no answer): the limit
    // only bounds a failure and never races the tool's start-up.
    timing_.probe_limit = std::chrono::seconds(120);
  }

  void TearDown() override {
    if (started_) lab::run_lab({"stop", "--dir", lab_dir_.string()});
    if (!lab_dir_.empty()) std::filesystem::remove_all(lab_dir_);
    ::unsetenv(std::string(firmware_catalog::kFileVariable).c_str());
    if (!root_.empty()) OfficialTest::TearDown();
  }

  std::string port() const { return "/dev/cu." + port_name_; }

  // The official service reading the device through lab_probe_tool.py.
  flash::Flash& official_service(flash::Options options = {}) {
    options.cli = source_dir() / "tests" / "flash" / "lab_probe_tool.py";
    return OfficialTest::official_service(std::move(options));
  }

  // Starts the lab with one device (or rewrites its description): the
  // lab's default board unless `device` says otherwise, logging nothing.
  // `extra` adds top-level keys of the description (`images`, `tool`).
  void device(const nlohmann::json& device, const nlohmann::json& entry = nlohmann::json::object(),
              const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json d = {
        {"name", "board"},
        {"bootDelayMs", 0},
        {"ports", {{{"name", port_name_}, {"entry", entry}}}},
        {"log", {{"baud", 6000000}, {"mode", "binary"}, {"lines", nlohmann::json::array()}, {"periodMs", 0}}},
        {"probe", {probe(6000000, "binary", {"+HW: {hardware}", "BASEINFO: {hardware} {base}", "firmware[{number}]"})}}};
    if (device.is_object()) d.update(device);
    nlohmann::json description = {{"devices", {d}}};
    description.update(extra);
    if (!started_) {
      common::atomic_write(root_ / "desc.json", description.dump());
      auto run = lab::run_lab({"start", "--desc", (root_ / "desc.json").string(), "--dir", lab_dir_.string()});
      ASSERT_TRUE(run.ok) << run.output << common::read_file(root_ / "lab" / "devices" / "board" / "device.log");
      started_ = true;
    } else {
      lab(description);
    }
  }

  // A flash request for the project `id` on the device's port.
  nlohmann::json request(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json ports = service_->ports()["ports"];
    nlohmann::json r = {{"id", id}, {"port", port()}, {"mode", "script"}};
    for (const auto& p : ports) {
      if (p["port_name"] == port()) r["portIdentity"] = p["identity"];
    }
    if (extra.is_object()) r.update(extra);
    return r;
  }

  // The tool's probe calls so far: "<view> <baud>".
  std::vector<std::string> probes() const {
    std::vector<std::string> out;
    for (const auto& args : calls()) {
      if (args.size() > 1 && args[0] == "log") {
        auto baud = std::find(args.begin(), args.end(), "--baud");
        out.push_back(args[1] + " " + (baud != args.end() ? *(baud + 1) : "?"));
      }
    }
    return out;
  }

  void clear_calls() { std::filesystem::remove(root_ / "lab" / "calls.jsonl"); }

  std::filesystem::path lab_dir_;
  std::string port_name_;
  bool started_ = false;
};

}  // namespace flash_test
