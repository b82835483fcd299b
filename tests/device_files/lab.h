// A running device lab (tools/lab) with one simulated device whose port
// speaks the file service, for end-to-end tests of a session on a real
// pseudo-terminal. Starting it publishes the port under /dev, which needs
// root: `available()` says whether this test can run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "process/runner.h"

namespace lab {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QS_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline bool available() { return ::geteuid() == 0; }

struct Run {
  bool ok = false;
  std::string output;
};

inline Run run_lab(const std::vector<std::string>& args) {
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-B", (source_dir() / "tools/lab/lab").string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  Run result;
  std::mutex mutex;
  auto status = process::run(command, std::chrono::seconds(30), [] { return false; }, [&](std::string_view line) {
    std::lock_guard lock(mutex);
    result.output.append(line).push_back('\n');
  });
  result.ok = status.success();
  return result;
}

class Lab {
 public:
  // `storage`: the device's "storage" settings; `port` adds to (or
  // replaces) the keys of its one port, whose name is made unique here.
  explicit Lab(const nlohmann::json& storage, const nlohmann::json& port = nlohmann::json::object()) {
    char pattern[] = "/tmp/qlab-files-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    port_name_ = "usbserial-qf" + std::to_string(::getpid()) + "x" + std::to_string(std::rand() % 100000);
    nlohmann::json port_entry = {{"name", port_name_}, {"protocols", {"storage"}}};
    port_entry.update(port);
    nlohmann::json description = {
        {"devices", {{{"name", "board"}, {"bootDelayMs", 0}, {"ports", {port_entry}}, {"storage", storage}}}}};
    common::atomic_write(dir_ / "desc.json", description.dump());
    auto started = run_lab({"start", "--desc", (dir_ / "desc.json").string(), "--dir", dir_.string()});
    if (!started.ok) {
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("lab start failed: " + started.output);
    }
  }
  ~Lab() {
    run_lab({"stop", "--dir", dir_.string()});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  std::string port() const { return "/dev/cu." + port_name_; }
  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path storage() const { return dir_ / "devices/board/storage"; }

  // One control request; throws when the lab refuses it.
  nlohmann::json ctl(const std::string& op, const nlohmann::json& members = nlohmann::json::object()) {
    auto reply = run_lab({"ctl", "--dir", dir_.string(), "board", op, members.dump()});
    auto value = nlohmann::json::parse(reply.output);
    if (!value.value("ok", false)) throw std::runtime_error("lab ctl " + op + ": " + reply.output);
    return value;
  }

  std::uint64_t counter(const std::string& name) {
    auto counters = ctl("get")["counters"];
    return counters.value(name, std::uint64_t{0});
  }

 private:
  std::filesystem::path dir_;
  std::string port_name_;
};

}  // namespace lab
