// The device stage of a hardware-mode acceptance task: the task's project
// is flashed onto the test device through its flashing port, then each
// case's frame is sent over the device's test port in a serial-screen
// session and its answer awaited. The stage saves the report after every
// change it makes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wdx_acceptance/acceptance.h"
#include "wdx_acceptance/simulate.h"

namespace wdx_acceptance {

inline constexpr char kNoTestHardware[] = "助手尚未配置测试设备。";

// How the stage reaches the flashing service and the serial-screen
// session; each throws common::Error on failure.
struct DeviceSeam {
  // Starts a flash job of the project stored under the workspace `root`.
  std::function<void(const std::filesystem::path& root, const nlohmann::json& request)> start_flash;
  // The job record for the query {"requestId": ...}.
  std::function<nlohmann::json(const nlohmann::json& query)> job;
  // One serial-screen action: "connect", "read", "send" or "close".
  std::function<nlohmann::json(std::string_view action, const nlohmann::json& body)> session;
  // Whether the service's one serial-screen session is taken.
  std::function<bool()> session_open;
};

// The stage's waits (tests shrink them).
struct DeviceTimings {
  std::chrono::milliseconds flash_deadline{920000};
  std::chrono::milliseconds job_poll{500};
  std::chrono::milliseconds settle{2000};  // after "written", for the device to start
  std::chrono::milliseconds case_deadline{3000};
  std::chrono::milliseconds read_poll{80};
};

struct DeviceContext {
  // {"board", "flashPort", "testPort", "flashIdentity", "testIdentity",
  // "baudRate"}; absent when the service was started without test hardware.
  std::optional<nlohmann::json> hardware;
  DeviceSeam seam;
  DeviceTimings timings;
};

// True when both are texts of the same length, equal but for ASCII case.
bool same_board(const nlohmann::json& a, const nlohmann::json& b);

// Runs the device stage for `task`. Throws common::Error when the task
// fails (setting "functionalFailure" first when a case failed) and
// Cancelled when `cancel` is set; the session it opened is closed on every
// way out, a flash job it started is left to end on its own.
void test_device(const DeviceContext& context, Task& task, const Cancel& cancel);

// The stages of the service: the simulator stage and the device stage.
Stages stages(SimulatorContext simulator, DeviceContext device);

}  // namespace wdx_acceptance
