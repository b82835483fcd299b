// The job worker's resource transfer against a device of the lab whose
// port runs the file service: the transfer called directly on a job
// context, and whole jobs that flash and then transfer.
#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "../device_files/lab.h"
#include "common/files.h"
#include "common/sha256.h"
#include "flash/messages.h"
#include "flash/worker.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;
using flash_test::ServiceTest;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kCredential = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kProject = "0123456789abcdef0123456789abcdef";

// Every regular file under `root`, relative path to content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = common::read_file(entry.path());
  }
  return out;
}

class TransferTest : public ServiceTest {
 protected:
  // A lab device whose one port speaks the console and the file service.
  bool start_lab(json storage = json::object()) {
    if (!lab::available()) return false;
    if (!storage.contains("key")) storage["key"] = kCredential;
    lab_.emplace(storage, json{{"protocols", {"console", "storage"}},
                               {"entry", {{"vid", "1a86"}, {"pid", "55d3"}, {"product", "USB-Enhanced-SERIAL CH343"}}}});
    ::setenv("QUELOR_LAB", lab_->dir().c_str(), 1);
    real_dev_ = true;
    return true;
  }

  json record_of(const std::string& port_name) {
    json document = service_->ports();
    for (const auto& record : document["ports"]) {
      if (record["port_name"] == port_name) return record;
    }
    return nullptr;
  }

  // A job context as launch would make it, its record in the table.
  flash::JobContext context(project::FileMap files, bool targets_chosen, json port_record = nullptr) {
    flash::JobContext job;
    job.service = service_;
    job.job_id = "job-1";
    job.port = lab_->port();
    job.port_record = port_record.is_null() ? record_of(lab_->port()) : port_record;
    job.resources = flash::DeviceResources{std::move(files), kCredential};
    job.project_id = kProject;
    job.targets_chosen = targets_chosen;
    service_->state.lock()->jobs.insert(
        {{"jobId", "job-1"}, {"state", "running"}, {"progress", 60}, {"logs", json::array()}});
    return job;
  }

  json record() { return service_->job({{"jobId", "job-1"}}); }
  std::optional<std::string> credential() {
    auto s = service_->state.lock();
    auto found = s->credentials.find({kProject, record_of_identity_});
    if (found == s->credentials.end()) return std::nullopt;
    return found->second;
  }

  std::string record_of_identity_;
  std::optional<lab::Lab> lab_;
};

TEST_F(TransferTest, UploadsTheResourcesRecordsTheCredentialAndRestarts) {
  if (!start_lab()) GTEST_SKIP() << "the lab publishes ports under /dev and needs root";
  service();
  std::string big(300'000, '\xA5');  // all frame delimiters
  auto job = context({{"sd/img/a.png", "png"}, {"little_flash/f.bin", big}}, false);
  record_of_identity_ = job.port_record["identity"].get<std::string>();
  flash::transfer_resources(job);

  EXPECT_EQ(tree(lab_->storage()), (std::map<std::string, std::string>{{"sd/img/a.png", "png"},
                                                                        {"little_flash/f.bin", big}}));
  EXPECT_EQ(lab_->counter("storageReboots"), 1u);
  EXPECT_EQ(credential(), kCredential);
  json done = record();
  EXPECT_EQ(done["resourceBytesTotal"], big.size() + 3);
  EXPECT_EQ(done["resourceBytesWritten"], done["resourceBytesTotal"]);
  EXPECT_EQ(done["progress"], 99.0);
  EXPECT_FALSE(done.contains("resourceNotice"));
  // The stage is the upload's own last one, without a trailing detail.
  EXPECT_FALSE(done["stage"].get<std::string>().ends_with(" "));
  // The timing summary is the last log line.
  ASSERT_FALSE(done["logs"].empty());
  for (const auto& line : done["logs"]) EXPECT_EQ(line.get<std::string>().find(kCredential), std::string::npos);
}

TEST_F(TransferTest, VolumesTheDeviceHasNotMountedAreSkippedWithANotice) {
  if (!start_lab({{"mounts", {"/sd/"}}})) GTEST_SKIP() << "needs root";
  service();
  auto job = context({{"sd/a.txt", "a"}, {"little_flash/b.txt", "b"}}, true);
  flash::transfer_resources(job);
  json done = record();
  EXPECT_EQ(done["resourceNotice"], "未检测到 外挂 Flash，已跳过对应资源。");
  EXPECT_EQ(done["logs"][0], "未检测到 外挂 Flash，已跳过对应资源。");
  EXPECT_EQ(tree(lab_->storage()), (std::map<std::string, std::string>{{"sd/a.txt", "a"}}));
  EXPECT_EQ(done["resourceBytesTotal"], 1);

  // Neither volume: nothing is uploaded and the device is not restarted.
  lab_->ctl("storage", {{"clear", true}});
  common::atomic_write(lab_->dir() / "lab.json", [&] {
    json d = json::parse(common::read_file(lab_->dir() / "lab.json"));
    d["devices"][0]["storage"]["mounts"] = json::array();
    return d.dump();
  }());
  service_->state.lock()->jobs = {};
  auto nothing = context({{"sd/a.txt", "new"}, {"little_flash/b.txt", "b"}}, true);
  flash::transfer_resources(nothing);
  EXPECT_EQ(record()["resourceNotice"], "未检测到 外挂 Flash、SD 卡，已跳过对应资源。");
  EXPECT_FALSE(record().contains("resourceBytesWritten"));
  EXPECT_EQ(lab_->counter("storageReboots"), 1u);
}

TEST_F(TransferTest, FailuresOfTheFileServiceAreReturnedWithoutWaitingForTheDeadline) {
  if (!start_lab()) GTEST_SKIP() << "needs root";
  timing_.resource_port_wait = std::chrono::hours(1);
  service();
  record_of_identity_ = record_of(lab_->port())["identity"].get<std::string>();

  // A silent file service on an ordinary port: the connect's own error.
  lab_->ctl("storage", {{"faults", {{{"drop", "request"}, {"times", 1000}}}}});
  auto silent = context({{"sd/a.txt", "a"}}, false);
  std::string error = error_of([&] { flash::transfer_resources(silent); });
  EXPECT_NE(error.find("应答超时"), std::string::npos) << error;
  EXPECT_EQ(credential(), std::nullopt);

  // Unplugged in the middle of the upload: the summary is still logged.
  lab_->ctl("storage", {{"clear", true}});
  lab_->ctl("storage", {{"faults", {{{"command", 3}, {"skip", 2}, {"unplug", true}}}}});
  service_->state.lock()->jobs = {};
  auto unplugged = context({{"sd/big.bin", std::string(4000, 'x')}}, false);
  EXPECT_NE(error_of([&] { flash::transfer_resources(unplugged); }), "no error");
  json done = record();
  ASSERT_FALSE(done["logs"].empty());
  EXPECT_NE(done["logs"].back().get<std::string>(), "");
  EXPECT_EQ(credential(), kCredential);  // recorded after the connect
}

class NativeTransferTest : public TransferTest {
 protected:
  // The lab's port becomes the "user" interface of a native-USB device
  // once the ports have been listed `appear_after` times.
  json native_service(int appear_after) {
    std::string port = lab_->port();
    flash::Options options;
    options.native_roles = [this, port, appear_after] {
      flash::NativeUsbRoles roles;
      if (++listings_ > appear_after) roles[port] = {"1-9", "user"};
      return roles;
    };
    service(std::move(options));
    return {{"nativeUsbRole", "soc"}, {"deviceId", common::sha256_hex("1-9")}};
  }

  std::atomic<int> listings_{0};
};

TEST_F(NativeTransferTest, AResourcePortThatAppearsLaterIsConnected) {
  if (!start_lab()) GTEST_SKIP() << "needs root";
  auto job = context({{"sd/a.txt", "a"}}, false, native_service(3));
  job.usb_transport = true;
  flash::transfer_resources(job);
  EXPECT_GT(listings_.load(), 3);
  EXPECT_EQ(tree(lab_->storage()), (std::map<std::string, std::string>{{"sd/a.txt", "a"}}));
}

TEST_F(NativeTransferTest, AResourcePortThatNeverAppearsTimesOut) {
  if (!start_lab()) GTEST_SKIP() << "needs root";
  timing_.resource_port_wait = std::chrono::milliseconds(200);
  auto job = context({{"sd/a.txt", "a"}}, false, native_service(1'000'000));
  job.usb_transport = true;
  EXPECT_EQ(error_of([&] { flash::transfer_resources(job); }), "等待同一 USB 设备的资源传输端口超时。");
  EXPECT_TRUE(tree(lab_->storage()).empty());
}

}  // namespace
