// A flashing service over a private state directory and the lab's
// stand-in tool, driven by a lab description without devices (the
// tool's listing comes from "listOnly", its answers from failure
// switches). Serial devices are looked for in an empty directory unless a
// test says otherwise, so ports of labs running beside the test stay out.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "flash/flash.h"

namespace flash_test {

// The joined message of the common::Error `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

// The name the tool lists for a USB serial adapter.
inline constexpr char kSerialPort[] = "/dev/cu.wchusbserial1120";

inline std::filesystem::path source_dir() {
  // A shared compiler cache may leave __FILE__ relative to the build.
  if (const char* dir = std::getenv("QS_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the lab's control sockets lie below it, and a socket path
    // holds at most 107 bytes whatever TMPDIR is.
    root_ = std::filesystem::temp_directory_path() / ("flash-service-" + common::random_hex(6));
    for (const char* dir : {"lab", "state", "dev", "work"}) std::filesystem::create_directories(root_ / dir);
    ::setenv("QUELOR_LAB", (root_ / "lab").c_str(), 1);
    lab(nlohmann::json::object());
  }

  void TearDown() override {
    if (service_) {
      // Sessions made up by a test have no thread that would end them.
      service_->state.lock()->session.reset();
      service_->shutdown();
    }
    service_.reset();
    std::filesystem::remove_all(root_);
  }

  // Replaces the lab description.
  void lab(const nlohmann::json& description) {
    common::atomic_write(root_ / "lab" / "lab.json", description.dump());
  }

  // The listing entry of a port no device stands behind.
  void list_only(std::vector<nlohmann::json> entries, nlohmann::json tool = nlohmann::json::object()) {
    lab({{"listOnly", entries}, {"tool", tool}});
  }

  static flash::Timing fast_timing() {
    flash::Timing t;
    t.lock_wait = std::chrono::milliseconds(200);
    t.lock_retry = std::chrono::milliseconds(5);
    t.shutdown_poll = std::chrono::milliseconds(5);
    t.worker_grace = std::chrono::milliseconds(2000);
    t.boot_port_wait = std::chrono::milliseconds(100);
    t.boot_port_poll = std::chrono::milliseconds(5);
    t.resource_pause = std::chrono::milliseconds(0);
    t.resource_port_wait = std::chrono::milliseconds(30000);
    t.resource_port_poll = std::chrono::milliseconds(5);
    t.prepare_wait = std::chrono::milliseconds(300);
    t.prepare_retry = std::chrono::milliseconds(5);
    t.official_download_timeout = std::chrono::milliseconds(5000);
    // Long enough that a try the tool answers is never cut short; tests of
    // silence shorten it.
    t.log_quiet = std::chrono::milliseconds(30000);
    t.log_close_step = std::chrono::milliseconds(5);
    // A probe's answer here is a tool switch's output, after which the
    // tool ends: the limit only bounds a failure, never the tool's start.
    t.probe_limit = std::chrono::seconds(120);
    return t;
  }

  flash::Flash& service(flash::Options options = {}) {
    if (!options.cli) options.cli = source_dir() / "tools" / "lab" / "quelor-cli";
    if (!real_dev_) options.dev_dir = root_ / "dev";
    options.timing = timing_;
    service_ = flash::Flash::create(root_ / "resources", root_ / "state", std::move(options));
    return *service_;
  }

  // The argument vectors of the tool's calls so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "lab" / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
    }
    return out;
  }

  // Per call, the names of the files the tool inherited, in name order.
  std::vector<std::vector<std::string>> inherited() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "lab" / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> names;
      const nlohmann::json call = nlohmann::json::parse(line);
      for (const auto& fd : call["extraFds"]) {
        names.push_back(std::filesystem::path(fd["target"].get<std::string>()).filename().string());
      }
      std::sort(names.begin(), names.end());
      out.push_back(std::move(names));
    }
    return out;
  }

  std::filesystem::path root_;
  bool real_dev_ = false;  // scan the real /dev
  flash::Timing timing_ = fast_timing();  // what service() uses
  std::shared_ptr<flash::Flash> service_;
};

}  // namespace flash_test
