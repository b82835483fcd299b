// The router's own rows: job, ports, reboot, storage-plan, storage-space
// and firmware-models, reached through flash::Flash::dispatch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../device_files/lab.h"
#include "common/files.h"
#include "common/sha256.h"
#include "flash/flash.h"
#include "flash/messages.h"
#include "project_fixture.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;
using flash_test::kSerialPort;
using nlohmann::json;
namespace fs = std::filesystem;


// Each test calls service() first, because call() hands service_ to the dispatcher and the fixture
// leaves it null until then. Requests go in as the operation name plus a JSON body, so the tests
// cover the row's name, its checks and its answer together.
class Routes : public flash_test::ServiceTest {
 protected:
  json call(std::string_view operation, const json& body = json::object()) {
    return flash::Flash::dispatch(service_, workspace(), operation, body);
  }
  // Gives the joined text of a common::Error, or "no error" when the call succeeds. An exception
  // of another type passes through and fails the test.
  std::string error(std::string_view operation, const json& body = json::object()) {
    return error_of([&] { call(operation, body); });
  }
  // Resolves symlinks in the temporary path. canonical() throws for a missing directory, so this
  // relies on SetUp having made "work".
  fs::path workspace() { return fs::canonical(root_ / "work"); }

  static json entry() { return {{"port_name", kSerialPort}, {"vid", "1a86"}, {"pid", "55d3"}}; }
  // Computes the identity a request must carry by running the same listing entry through
  // port_records. Pass the role table the service sees at that moment: the reboot test recomputes
  // the identity after each change of role.
  json identity(const flash::NativeUsbRoles& roles = {}) {
    return flash::port_records({entry()}, flash::PortSettings{}, roles)[0]["identity"];
  }
  // The recorded calls start with "--format json", so the command word is at index 2. Filtering by
  // it leaves out the "serial list" runs that the port look-ups cause.
  std::vector<std::vector<std::string>> tool_calls(std::string_view word) {
    std::vector<std::vector<std::string>> out;
    for (auto& args : calls()) {
      if (args.size() > 3 && args[2] == word) out.push_back(args);
    }
    return out;
  }
};

TEST_F(Routes, EveryRowIsReachedByItsExactName) {
  service();
  list_only({entry()});
  // Near misses for an exact match: wrong case, a prefix, the empty name, a trailing slash, and an
  // underscore in place of the dash. The error replies at the end of the test differ from this
  // message, which shows that those requests got past the router.
  for (const char* name : {"Ports", "flash/ports", "", "ports/", "storage_plan"}) {
    EXPECT_EQ(error(name), "设备接口不存在。") << name;
  }
  json ports = call("ports");
  EXPECT_EQ(ports["deviceReboot"], true);
  EXPECT_EQ(ports["ports"][0]["port_name"], kSerialPort);
  EXPECT_EQ(error("job", {{"jobId", "x"}}), "找不到此烧录任务。");
  EXPECT_EQ(error("storage-plan", {{"id", "nope"}}), "项目编号无效。");
  EXPECT_EQ(error("storage-space", {{"id", 5}}), "项目编号无效。");
}

TEST_F(Routes, RebootChecksTheRoleBeforeTheToolAndNamesTheChipForASocPort) {
  flash::NativeUsbRoles roles;
  flash::Options options;
  // Captured by reference, so the assignments to roles below change what the running service sees
  // without building a new one.
  options.native_roles = [&roles] { return roles; };
  service(std::move(options));
  list_only({entry()}, {{"device reboot", {{"output", {{{"status", "ok"}, {"data", json::object()}}}}}}});

  json body = {{"port", kSerialPort}, {"portIdentity", identity()}};
  EXPECT_EQ(call("reboot", body), json({{"port", kSerialPort}, {"sent", true}}));
  // The same port now counts as the BOOT interface of the device at "1-2". Its identity is valid,
  // so the refusal comes from the role alone.
  roles = {{kSerialPort, {"1-2", "boot"}}};
  body["portIdentity"] = identity(roles);
  EXPECT_EQ(error("reboot", body), "请选择 SOC 日志／命令口重启设备。");
  roles = {{kSerialPort, {"1-2", "soc"}}};
  body["portIdentity"] = identity(roles);
  EXPECT_EQ(call("reboot", body)["sent"], true);

  auto reboots = tool_calls("device");
  // Three requests, two tool runs: the refused BOOT request must not have reached the tool. The
  // adapter's run carries no chip argument, the SOC port's run does.
  ASSERT_EQ(reboots.size(), 2u);
  EXPECT_EQ(reboots[0], (std::vector<std::string>{"--format", "json", "device", "reboot", "--port", kSerialPort}));
  EXPECT_EQ(reboots[1], (std::vector<std::string>{"--format", "json", "device", "reboot", "--port", kSerialPort, "--chip",
                                                  "ec718"}));
  // The device was held only while the reboot ran.
  EXPECT_TRUE(service_->lock_device().is_open());
  // A port that is gone: the look-up's message, and nothing run.
  EXPECT_EQ(error("reboot", {{"port", "/dev/cu.gone"}}), "所选串口已断开或设备已变化，请刷新端口。");
  EXPECT_EQ(tool_calls("device").size(), 2u);
}

TEST_F(Routes, StoragePlanCountsScriptsAndEachResourceArea) {
  service();
  const fs::path root = workspace();
  struct Case {
    // Path to content. In the first case the expected 26 bytes are 8 for main.lua and 9 for
    // lib/util.lua plus one further entry of 9, hence 3 files. The other cases hold only top-level
    // scripts and expect exactly the files stored.
    std::map<std::string, std::string> entries;
    // Resources known only by their recorded size; they add to the stored ones. In the second case
    // 3 stored bytes and 67108861 recorded ones make 67108864, exactly 64 MiB, so /sd/ keeps
    // directUpload. The 67108865 bytes of /little_flash/ lose it.
    json manifest;
    json targets;
    bool sd_prepared;
    // Independent of directUpload: the second case is supported although one area is too large for
    // the line, and the third is not although both areas are small enough.
    bool supported;
  } cases[] = {
      // No resources: only the script area, and nothing more is needed.
      {{{"main.lua", "print(1)"}, {"lib/util.lua", "return {}"}},
       nullptr,
       json::array({{{"path", "/luadb/"}, {"files", 3}, {"requiredBytes", 26}}}),
       true,
       true},
      // Exactly 64 MiB in one area may go over the line; one byte more not.
      {{{"main.lua", "x"}, {"studio_file_service.lua", "s"}, {"resources/sd/a.bin", "abc"}},
       {{"resources/sd/big.bin", {{"size", 67108861}}}, {"resources/little_flash/f.bin", {{"size", 67108865}}}},
       json::array({{{"path", "/luadb/"}, {"files", 2}, {"requiredBytes", 2}},
                    {{"path", "/sd/"}, {"files", 2}, {"requiredBytes", 67108864}, {"directUpload", true}},
                    {{"path", "/little_flash/"}, {"files", 1}, {"requiredBytes", 67108865}, {"directUpload", false}}}),
       false,
       true},
      // External-flash resources with the SD import service; SD resources
      // without the file service cannot be written.
      {{{"main.lua", "x"}, {"studio_sd_import.lua", "i"}, {"resources/little_flash/f.bin", "f"}},
       {{"resources/sd/s.bin", {{"size", 1}}}},
       json::array({{{"path", "/luadb/"}, {"files", 2}, {"requiredBytes", 2}},
                    {{"path", "/sd/"}, {"files", 1}, {"requiredBytes", 1}, {"directUpload", true}},
                    {{"path", "/little_flash/"}, {"files", 1}, {"requiredBytes", 1}, {"directUpload", true}}}),
       true,
       false},
  };
  for (const auto& c : cases) {
    std::string id = flash_test::store_project(root, c.entries);
    if (!c.manifest.is_null()) flash_test::write_manifest(root, id, c.manifest);
    json plan = call("storage-plan", {{"id", id}});
    EXPECT_EQ(plan["targets"], c.targets) << plan.dump();
    EXPECT_EQ(plan["unresolved"], json::object());
    EXPECT_EQ(plan["sdPreparedSupported"], c.sd_prepared) << plan.dump();
    EXPECT_EQ(plan["supported"], c.supported) << plan.dump();
  }
}

TEST_F(Routes, FirmwareModelsListTheCatalogInItsOrder) {
  service();
  // The names stand in descending order, so a result sorted by name would fail the comparison. The
  // variable is set after service() has run, so the catalog must be found when the operation is
  // called.
  common::atomic_write(root_ / "catalog.json", R"({"format":"quelor-studio-source-firmware-v1","modules":[
      {"name":"Vyx9000","boards":["z1"],"firmwareNumber":"1"},{"name":"Vyx1000","boards":["a1"],"firmwareNumber":"2"}]})");
  ::setenv("QUELOR_STUDIO_FIRMWARE_CATALOG", (root_ / "catalog.json").c_str(), 1);
  json models = call("firmware-models");
  ::unsetenv("QUELOR_STUDIO_FIRMWARE_CATALOG");
  EXPECT_EQ(models, json({{"models", {"Vyx9000", "Vyx1000"}}}));
}

// storage-space against a lab device whose port runs the file service.
class StorageSpace : public Routes {
 protected:
  // Given to the lab device as its key and later recorded in the service's state. Both sides need
  // the same value for the queries to be answered.
  const std::string credential = std::string(64, 'c');

  // Returns false where no lab can run, and the caller then skips. QUELOR_LAB and real_dev_ must
  // be set before service(): without real_dev_ the service would scan the fixture's empty
  // directory and miss the lab's port.
  bool start_lab(json storage) {
    if (!lab::available()) return false;
    storage["key"] = credential;
    lab_.emplace(storage, json{{"protocols", {"console", "storage"}}, {"entry", {{"vid", "1a86"}, {"pid", "55d3"}}}});
    ::setenv("QUELOR_LAB", lab_->dir().c_str(), 1);
    real_dev_ = true;
    service();
    return true;
  }
  json port_record() {
    // Kept in a local because the loop's references point into it.
    json document = service_->ports();
    for (const auto& record : document["ports"]) {
      if (record["port_name"] == lab_->port()) return record;
    }
    return nullptr;
  }

  // Optional, since it is built only where a lab is available. As a member it outlives TearDown,
  // so the service is shut down before the device goes away.
  std::optional<lab::Lab> lab_;
};

TEST_F(StorageSpace, AnswersForTheAreasOfTheProjectOnceAJobHasRecordedTheCredential) {
  if (!start_lab({{"capacity", {{"sd", 1000}, {"little_flash", 500}}}})) GTEST_SKIP() << "needs root";
  const fs::path root = workspace();
  std::string id = flash_test::store_project(
      root, {{"main.lua", "x"}, {"studio_file_service.lua", "s"}, {"resources/sd/a.bin", "a"}});
  // The SD resource is stored and the external-flash one exists only in the manifest, yet both
  // areas must be reported.
  flash_test::write_manifest(root, id, {{"resources/little_flash/f.bin", {{"size", 1}}}});
  json record = port_record();
  json body = {{"id", id}, {"port", lab_->port()}, {"portIdentity", record["identity"]}};

  EXPECT_EQ(error("storage-space", body), "请用当前助手勾选外置资源并完成一次项目下载，再读取容量。");
  // Credentials are filed under project id and port identity together. The temporary lock is
  // released at the end of this statement, before the next request needs the state.
  service_->state.lock()->credentials[{id, record["identity"].get<std::string>()}] = credential;
  json space = call("storage-space", body);
  EXPECT_EQ(space["targets"]["/sd/"], json({{"remainingBytes", 1000}, {"usedBytes", 0}}));
  EXPECT_EQ(space["targets"]["/little_flash/"], json({{"remainingBytes", 500}, {"usedBytes", 0}}));

  // A device answering the /sd query wrongly: that area is left out.
  lab_->ctl("storage", {{"faults", {{{"command", 64}, {"text", "space"}, {"reply", "odd"}}}}});
  space = call("storage-space", body);
  // One bad answer does not fail the request: the other area is still reported.
  EXPECT_EQ(space["targets"].size(), 1u);
  EXPECT_TRUE(space["targets"].contains("/little_flash/"));
  // The device is free again.
  EXPECT_TRUE(service_->lock_device().is_open());
}

}  // namespace
