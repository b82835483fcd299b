// The job worker's resource transfer: once the script is written and the
// pause is over, the device's file service is found, opened with the
// job's transfer credential and given the device resources; then the
// device restarts. Runs on the worker thread; the state mutex is taken
// only to change the job record or the credentials, never across a port
// listing, a sleep or device I/O.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "device_files/device_files.h"
#include "flash/logs.h"
#include "flash/messages.h"
#include "flash/selection.h"
#include "flash/worker.h"

namespace flash {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Changes this job's record under the state mutex; a record that is gone
// is skipped.
template <class Change>
void update_record(JobContext& job, Change change) {
  auto state = job.service->state.lock();
  if (json* record = state->jobs.find(job.job_id)) change(*record);
}

// An open file service and the port record it runs on.
struct Connected {
  device_files::DeviceFiles files;
  json port;
};

// Looks for the resource port and connects to it. An ordinary port is
// looked up and connected once; a native-USB device's resource port is
// waited for until the deadline.
Connected connect_resource_port(JobContext& job, Clock::time_point deadline) {
  Flash& service = *job.service;
  const Timing& timing = service.options().timing;
  const bool native = common::arg(job.port_record, "nativeUsbRole").is_string();
  while (true) {
    std::optional<json> port;
    if (native) {
      port = service.native_resource_port(job.port_record, job.usb_transport);
    } else {
      port = service.port({{"port", job.port}, {"portIdentity", common::arg(job.port_record, "identity")}});
    }
    if (port) {
      try {
        auto name = common::text(common::arg(*port, "port_name")).value_or("");
        auto files = device_files::DeviceFiles::connect(name, transfer_baud_rate(*port), job.resources->credential);
        return Connected{std::move(files), std::move(*port)};
      } catch (const common::Error&) {
        if (!native || Clock::now() >= deadline) throw;
      }
    }
    if (Clock::now() >= deadline) throw common::Error(std::string(messages::kResourcePortTimeout));
    std::this_thread::sleep_for(timing.resource_port_poll);
  }
}

// The notice for volumes the device has not mounted, by ascending name.
std::string unmounted_notice(const std::set<std::string>& volumes) {
  std::string labels;
  for (const auto& volume : volumes) {
    if (!labels.empty()) labels += messages::kLibraryJoiner;
    labels += volume == "sd" ? messages::kSdLabel : messages::kFlashLabel;
  }
  return fmt::format(fmt::runtime(messages::kUnmountedNotice), labels);
}

// The first component of a resource path.
std::string_view volume_of(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace

void transfer_resources(JobContext& job) {
  const auto deadline = Clock::now() + job.service->options().timing.resource_port_wait;
  Connected connected = connect_resource_port(job, deadline);

  auto identity = common::text(common::arg(connected.port, "identity"));
  if (!identity) throw common::Error(std::string(messages::kIdentityInvalid));
  job.service->state.lock()->credentials[{job.project_id, *identity}] = job.resources->credential;

  device_files::Files& files = job.resources->files;
  if (job.targets_chosen) {
    std::set<std::string> unmounted = connected.files.unmounted_targets(files);
    if (!unmounted.empty()) {
      std::string notice = unmounted_notice(unmounted);
      update_record(job, [&](json& record) {
        record["resourceNotice"] = notice;
        append(record["logs"], notice);
      });
      std::erase_if(files, [&](const auto& entry) { return unmounted.contains(std::string(volume_of(entry.first))); });
    }
  }
  std::uint64_t left = 0;
  for (const auto& [path, bytes] : files) left += bytes.size();
  if (files.empty()) return;
  const std::uint64_t total = left == 0 ? 1 : left;

  auto progress = [&](std::uint64_t written, std::string_view stage, std::string_view detail) {
    std::string text = detail.empty() ? std::string(stage) : fmt::format("{} {}", stage, detail);
    update_record(job, [&](json& record) {
      record["stage"] = text;
      record["progress"] = 60.0 + static_cast<double>(written) * 39.0 / static_cast<double>(total);
      record["resourceBytesWritten"] = written;
      record["resourceBytesTotal"] = total;
    });
  };
  std::exception_ptr failure;
  try {
    connected.files.upload(files, progress);
  } catch (...) {
    failure = std::current_exception();
  }
  std::string summary = connected.files.timing_summary();
  update_record(job, [&](json& record) { append(record["logs"], summary); });
  if (failure) std::rethrow_exception(failure);
  connected.files.restart();
}

}  // namespace flash
