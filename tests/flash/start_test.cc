// Flash start over the stand-in tool: the request checks, repeated
// starts, the firmware image, the staged scripts and the clean-up after a
// failure. Jobs are launched for real; the tool's flash answers from a
// switch, so no device is needed.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/regex.h"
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

// The id that request() uses by default. A test that wants a second job must pass another one, or
// it gets the first job back or a mismatch error.
constexpr const char* kRequestId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kImageBase64 = "aW1hZ2U=";  // "image"

class StartTest : public flash_test::ServiceTest {
 protected:
  static json entry() { return {{"port_name", kSerialPort}, {"vid", "1a86"}, {"pid", "55d3"}}; }

  // The tool lists the port and completes every flash; `tool` adds switches.
  void tool(json extra = json::object()) {
    json switches = {{"flash run", {{"output", {{{"command", "flash.run"}, {"status", "ok"}}}}}},
                     {"flash script", {{"output", {{{"command", "flash.script"}, {"status", "ok"}}}}}}};
    // update() replaces whole keys, so an extra "flash run" takes the place of the default answer
    // and must bring its own "output".
    switches.update(extra);
    list_only({entry()}, switches);
  }

  // Resolves symbolic links and throws if the directory does not exist, so the service's root has
  // to be set up before this is called.
  fs::path workspace() { return fs::canonical(root_ / "work"); }

  std::string project(std::map<std::string, std::string> entries = {{"main.lua", "print(1)"}}) {
    return flash_test::store_project(workspace(), entries);
  }

  // A full flash of `id` with the request's own image.
  json request(const std::string& id, json extra = json::object()) {
    // The identity is computed from the same entry the tool lists, so the request agrees with the
    // port unless a test changes one side.
    json r = {{"requestId", kRequestId},
              {"id", id},
              {"mode", "full"},
              {"confirmedFirmware", true},
              {"port", kSerialPort},
              {"portIdentity", flash::port_records({entry()}, flash::PortSettings{}, {})[0]["identity"]},
              {"soc", kImageBase64}};
    // A null in `extra` does not remove a key; it sends the key with a null value. Tests use this
    // for {"soc", nullptr}, a request without an image.
    r.update(extra);
    return r;
  }

  json start(const json& body) { return service_->start(workspace(), body); }
  std::string error(const json& body) { return error_of([&] { start(body); }); }

  json finished(const json& record) {
    // Shutting down doubles as the wait for the worker, so the record read next is the final one.
    // Tests start further jobs on the same service afterwards, which relies on it still taking
    // them.
    service_->shutdown();
    return service_->job({{"jobId", record["jobId"]}});
  }

  std::size_t flashes() {
    std::size_t n = 0;
    // Flash calls carry a global option and its value first, so the command stands at index 2. The
    // size check keeps shorter calls from being read past their end.
    for (const auto& args : calls()) n += args.size() > 2 && args[2] == "flash";
    return n;
  }

  std::vector<fs::path> job_directories() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root_ / "state")) {
      if (entry.path().filename().string().starts_with("source-flash-")) out.push_back(entry.path());
    }
    return out;
  }

  // After a failure: nothing recorded, the device free, no job directory.
  void expect_nothing_left() { expect_nothing_left_but(0); }
  // `jobs` is the number of records from earlier successful starts; a failed start must not add to
  // it.
  void expect_nothing_left_but(std::size_t jobs) {
    EXPECT_EQ(service_->state.lock()->jobs.size(), jobs);
    // An open handle means the lock could be taken, so the failed start has given it up.
    EXPECT_TRUE(service_->lock_device().is_open());
    EXPECT_TRUE(job_directories().empty());
  }
};

TEST_F(StartTest, RequestChecks) {
  tool();
  service();
  std::string id = project();
  // Accepted spellings of the id: with and without hyphens, in braces, as a URN and in capitals.
  // The last digit runs from 1 to 5, so none of them repeats another and each start is a job of
  // its own.
  for (const char* request_id : {"67e55044-10b1-426f-9247-bb680e5fe0c1", "67e5504410b1426f9247bb680e5fe0c2",
                                 "{67e55044-10b1-426f-9247-bb680e5fe0c3}",
                                 "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c4",
                                 "67E55044-10B1-426F-9247-BB680E5FE0C5"}) {
    json done = finished(start(request(id, {{"requestId", request_id}})));
    EXPECT_EQ(done["state"], "written") << request_id << " " << done.dump();
  }
  struct Case {
    json extra;
    std::string error;
  } cases[] = {
      {{{"requestId", nullptr}}, "烧录请求编号无效。"},
      {{{"requestId", "garbage"}}, "烧录请求编号无效。"},
      {{{"mode", "FULL"}}, "请先核对底层固件与设备。"},
      {{{"confirmedFirmware", "true"}}, "请先核对底层固件与设备。"},
      {{{"resourceTargets", nullptr}}, "资源下载目标无效。"},
      {{{"resourceTargets", {"/sd"}}}, "资源下载目标无效。"},
      {{{"resourceTargets", {"/sd/", 1}}}, "资源下载目标无效。"},
      {{{"id", "0123"}}, "项目编号无效。"},
  };
  for (const auto& c : cases) {
    json body = request(id, c.extra);
    // Cases about other fields get an id that no job has used, so the refusal comes from the field
    // and not from the comparison with an earlier start.
    body["requestId"] = c.extra.contains("requestId") ? c.extra["requestId"] : json("67e55044-10b1-426f-9247-bb680e5fe0d0");
    EXPECT_EQ(error(body), c.error) << c.extra.dump();
  }
  // Five spellings gave five jobs; the refused cases left no record.
  EXPECT_EQ(service_->state.lock()->jobs.size(), 5u);
}

TEST_F(StartTest, ARepeatedRequestIdGivesTheSameJobOrFails) {
  tool();
  service();
  std::string id = project();
  json first = finished(start(request(id)));
  std::size_t flashed = flashes();
  // The first job has already ended, yet its id still answers with its record, and the flash count
  // below shows that nothing ran again.
  EXPECT_EQ(start(request(id))["jobId"], first["jobId"]);
  EXPECT_EQ(flashes(), flashed);
  // Each variant changes one compared field. The id is taken, so a difference is an error and not
  // a new job.
  for (json extra : {json{{"port", "/dev/cu.other"}}, json{{"mode", "script"}}, json{{"externalPrepared", true}},
                     json{{"resourceTargets", json::array()}}}) {
    EXPECT_EQ(error(request(id, extra)), "烧录请求与此前参数不一致。") << extra.dump();
  }
  // Not a boolean counts as false on both sides.
  EXPECT_EQ(start(request(id, {{"externalPrepared", "no"}}))["jobId"], first["jobId"]);
}

TEST_F(StartTest, TwoConcurrentStartsWithOneRequestIdLaunchAtMostOneJob) {
  // The delay keeps the first flash running while the other start comes in, so the two overlap.
  tool({{"flash run", {{"delayMs", 300}, {"output", {{{"command", "flash.run"}, {"status", "ok"}}}}}}});
  service();
  std::string id = project();
  // A starting gate: both threads block on the shared future until set_value() lets them go
  // together.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  // Turns an error into a returned string, so get() does not throw and the loop below can look at
  // both outcomes.
  auto attempt = [&] {
    ready.wait();
    try {
      return start(request(id))["jobId"].get<std::string>();
    } catch (const common::Error& e) {
      return std::string("error: ") + e.message();
    }
  };
  // std::launch::async forces a thread of its own. Under the default policy the call may be
  // deferred until get(), and the two attempts would run one after the other.
  auto a = std::async(std::launch::async, attempt);
  auto b = std::async(std::launch::async, attempt);
  go.set_value();
  // A set merges equal ids. Two starts that return the same job and one start that is refused both
  // leave a single entry, and both are allowed.
  std::set<std::string> jobs;
  for (std::string result : {a.get(), b.get()}) {
    if (result.starts_with("error: ")) {
      // The other one held the device, before or after its launch.
      EXPECT_TRUE(result == "error: " + std::string(flash::messages::kDeviceBusyLocally) ||
                  result == "error: " + std::string(flash::messages::kDeviceHeldElsewhere))
          << result;
    } else {
      jobs.insert(result);
    }
  }
  EXPECT_EQ(jobs.size(), 1u);
  // The job may still be flashing at this point; the counts below are only final once the worker
  // has ended.
  service_->shutdown();
  EXPECT_EQ(service_->state.lock()->jobs.size(), 1u);
  EXPECT_EQ(flashes(), 1u);
}

TEST_F(StartTest, StagedScriptsCarryTheCredentialOnlyForAProjectWithResourcesAndTheFileService) {
  tool();
  // Hold the worker back to look at the job directory.
  std::function<void()> worker;
  flash::Options options;
  // Stores the worker's body instead of running it, so start() returns while the job directory is
  // still in place.
  options.start_thread = [&worker](std::function<void()> body) { worker = std::move(body); };
  service(std::move(options));
  std::string id = project({{"main.lua", "print(1)"},
                            {"studio_file_service.lua", "s"},
                            {"resources/sd/a.bin", "a"}});
  // No target is chosen, so nothing will be transferred. The credential file is staged all the
  // same, because the project has resources and the file service.
  json record = start(request(id, {{"resourceTargets", json::array()}}));
  ASSERT_EQ(job_directories().size(), 1u);
  // Kept as a path, since the worker removes the directory and the tool's arguments are compared
  // with it afterwards.
  fs::path dir = job_directories()[0];
  struct stat info;
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(common::read_file(dir / "firmware.soc"), "image");
  std::set<std::string> staged;
  for (const auto& entry : fs::directory_iterator(dir / "staging")) staged.insert(entry.path().filename().string());
  // The resource "a.bin" is not among the staged scripts; resources go by transfer, not with the
  // script directory.
  EXPECT_EQ(staged, (std::set<std::string>{"main.lua", "studio_file_service.lua", "studio_storage_key.lua"}));
  EXPECT_TRUE(boost::regex_match(common::read_file(dir / "staging" / "studio_storage_key.lua"),
                                 boost::regex("return \"[0-9a-f]{64}\"\n")));
  // No target chosen: no transfer, and the credential is nowhere in the record.
  EXPECT_EQ(record["resourceTargets"], json::array());
  // Calling an empty std::function throws, so the test stops here if start() never handed over a
  // worker.
  ASSERT_TRUE(worker);
  // Runs on this thread, so the job is finished when the call returns and no shutdown is needed.
  worker();
  json done = service_->job({{"jobId", record["jobId"]}});
  EXPECT_EQ(done["state"], "written");
  EXPECT_FALSE(done.contains("scriptWritten"));
  EXPECT_TRUE(job_directories().empty());
  // The tool was handed the staged directory and the job's own image.
  auto args = calls().back();
  // In the flash call the image path is at index 5 and the script directory at index 9.
  EXPECT_EQ(args[5], (dir / "firmware.soc").string());
  EXPECT_EQ(args[9], (dir / "staging").string());
}

// Each case fails at a later or different point of the start, and each must give back the device,
// the record and the job directory. The request id can then be used again by the next case.
TEST_F(StartTest, FailuresAfterTheLockLeaveNothingBehind) {
  tool();
  service();
  // The port has gone.
  std::string id = project();
  EXPECT_EQ(error(request(id, {{"port", "/dev/cu.gone"}})), "所选串口已断开或设备已变化，请刷新端口。");
  expect_nothing_left();
  // An image without chip type.
  lab({{"listOnly", {entry()}}, {"images", {{{"name", "firmware.soc"}, {"info", {{"chip", json::object()}}}}}}});
  EXPECT_EQ(error(request(id)), "所选 SOC 缺少下载协议所需的芯片字段。请选择与设备匹配的完整 .soc 文件。");
  expect_nothing_left();
  // Puts the normal answers back; otherwise the image without a chip type would make the next
  // cases fail for the wrong reason.
  tool();
  // A project that brings its own credential file.
  std::string own = project({{"main.lua", "m"},
                             {"studio_file_service.lua", "s"},
                             {"studio_storage_key.lua", "return \"x\"\n"},
                             {"resources/sd/a.bin", "a"}});
  // The project's own file is staged first, so stage_credential finds its name taken and refuses.
  // By then scripts are already on disk, which makes the clean-up below matter.
  EXPECT_EQ(error(request(own)), "studio_storage_key.lua 由助手生成，请从项目中移除同名文件。");
  expect_nothing_left();
  // A stale detection token.
  EXPECT_EQ(error(request(id, {{"soc", nullptr}, {"mode", "script"}, {"detectedFirmware", "0123"}})),
            "固件识别已失效，请重新识别或手动选择。");
  expect_nothing_left();
}

TEST_F(StartTest, ProjectsWhoseResourcesCannotGoOverTheLineAreRefusedBeforeTheDevice) {
  tool();
  service();
  // One file named by two device paths: its target is not decided.
  std::string undecided =
      project(flash_test::directory_entries(flash_test::source_dir() / "tests" / "fixtures" / "projects" / "undecided"));
  json plan = flash::Flash::dispatch(service_, workspace(), "storage-plan", {{"id", undecided}});
  // The plan lists the file under both candidate paths instead of picking one.
  EXPECT_EQ(plan["unresolved"], json({{"img/logo.png", {"/little_flash/img/logo.png", "/sd/img/logo.png"}}}));
  EXPECT_EQ(plan["supported"], false);
  // Resources prepared on the card need the project's import service.
  std::string prepared = project({{"main.lua", "m"}, {"studio_file_service.lua", "s"}, {"resources/little_flash/f.bin", "f"}});
  std::string no_service = project({{"main.lua", "m"}, {"resources/sd/a.bin", "a"}});
  // The undecided project is refused even with an empty target list, since choosing nothing does
  // not settle where its file belongs. The project without the file service differs: with an empty
  // list it goes through, as the end of the test shows.
  struct Case {
    std::string id;
    json extra;
    std::string_view error;
  } cases[] = {
      {undecided, json::object(), flash::messages::kUndecidedTargets},
      {undecided, {{"resourceTargets", json::array()}}, flash::messages::kUndecidedTargets},
      {prepared, {{"externalPrepared", true}}, flash::messages::kNeedsSdImport},
      {no_service, json::object(), flash::messages::kNeedsFileService},
  };
  for (const auto& c : cases) {
    // All cases send the same request id. That works because a refused start is not recorded; a
    // leftover record would turn the next case into a parameter mismatch.
    EXPECT_EQ(error(request(c.id, c.extra)), c.error) << c.id << " " << c.extra.dump();
    expect_nothing_left();
  }
  // Nothing reached the tool: the checks come before the device is read.
  EXPECT_EQ(flashes(), 0u);
  // Without a target chosen the same project flashes its scripts.
  EXPECT_EQ(finished(start(request(no_service, {{"resourceTargets", json::array()}})))["state"], "written");
}

TEST_F(StartTest, AProjectsOwnImageIsUsedWithoutProbeOrDownload) {
  tool();
  service();
  // The project carries its image under "core/", and the scripts named in project.json lie under
  // "files/".
  std::string id = project({{"project.json", R"({"name":"Own","model":"Vyx6207","files":["main.lua"]})"},
                            {"files/main.lua", "print(1)"},
                            {"core/own.soc", "own image"}});
  // Script mode with a null image: the request offers no firmware, so the project's own image has
  // to be used.
  json done = finished(start(request(id, {{"mode", "script"}, {"soc", nullptr}})));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(done["projectName"], "Own");
  // No probe of the device: the tool listed ports, read the image, flashed.
  for (const auto& args : calls()) {
    // A probe of the device shows up as a "log view-binary" call, so neither word may occur in any
    // call.
    EXPECT_TRUE(std::find(args.begin(), args.end(), "log") == args.end() &&
                std::find(args.begin(), args.end(), "view-binary") == args.end());
  }
}

// The firmware of a "script" start without an image of its own: the
// installed image once the device is proven to run it.
class StartFirmware : public StartTest {
 protected:
  static constexpr const char* kInstalled = "Quelor-SoC_V1033_Vyx5303_103.soc";

  void SetUp() override {
    // The base setup runs first because the paths below build on root_.
    StartTest::SetUp();
    fs::path resources = root_ / "resources" / "_local" / "flash-resources";
    fs::create_directories(resources);
    common::atomic_write(resources / kInstalled, "installed");
    // The digest is taken from the same bytes written above, so the manifest and the installed
    // file agree.
    common::atomic_write(resources / "manifest.json",
                         json({{"firmware", {{"path", kInstalled}, {"sha256", common::sha256_hex("installed")},
                                             {"id", "vyx6207-vyx5303-v1033-103"}, {"baudRate", 6000000}}}})
                             .dump());
    // Resolved here because the tests compare it as text with the path handed to the tool.
    installed_ = fs::canonical(resources / kInstalled);
  }

  // The device answers a probe as the installed firmware (or not).
  void device(bool matching) {
    json lines = json::array();
    // Only the last line changes: "firmware[103]" agrees with the 103 at the end of the installed
    // image's name, while "firmware[104]" makes the detection come out "unmatched".
    for (std::string line : {"+HW: Vyx5303_A10", "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X",
                             matching ? "firmware[103]" : "firmware[104]"}) {
      lines.push_back({{"type", "log_entry"}, {"entry", {{"raw", line}}}});
    }
    // Goes through tool(), so the flash answers stay in place next to the probe's.
    tool({{"log view-binary", {{"output", lines}}}});
  }

  // Offers no image, which leaves the choice of firmware to a token, a recovery value or a probe.
  json script(const std::string& id, json extra = json::object()) {
    json r = request(id, {{"mode", "script"}, {"soc", nullptr}});
    r.update(extra);
    return r;
  }

  // The --soc of the last flash.
  std::string flashed_image() {
    // Overwritten by each flash in turn, so the last one remains; empty if nothing was flashed.
    std::string image;
    for (const auto& args : calls()) {
      if (args.size() > 5 && args[2] == "flash") image = args[5];
    }
    return image;
  }
  std::size_t probes() {
    std::size_t n = 0;
    // Probe calls begin with the command itself, unlike flash calls, which have it at index 2.
    for (const auto& args : calls()) n += !args.empty() && args[0] == "log";
    return n;
  }

  fs::path installed_;
};

TEST_F(StartFirmware, ADetectionTokenGivesTheInstalledImageWhileItHolds) {
  device(true);
  service();
  std::string id = project();
  json token = service_->detect(request(id))["token"];
  // Counted after the detection, so the equality below proves that a start with a valid token does
  // not probe again.
  std::size_t probed = probes();
  json done = finished(start(script(id, {{"detectedFirmware", token}})));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(flashed_image(), installed_.string());
  EXPECT_EQ(probes(), probed);

  // Expired, for another port, or replaced by a later detection.
  auto stale = [&](const char* request_id) {
    // Captures the token by reference and so sends the latest one. Each call needs an id of its
    // own: the default id belongs to the written job and would be compared with that one instead.
    return error(script(id, {{"detectedFirmware", token}, {"requestId", request_id}}));
  };
  // Setting the expiry to the present lets the token run out at once, without a wait in the test.
  service_->state.lock()->detection->expiry = std::chrono::steady_clock::now();
  EXPECT_EQ(stale("67e55044-10b1-426f-9247-bb680e5fe001"), "固件识别已失效，请重新识别或手动选择。");
  token = service_->detect(request(id))["token"];
  service_->state.lock()->detection->identity = "another port";
  EXPECT_EQ(stale("67e55044-10b1-426f-9247-bb680e5fe002"), "固件识别已失效，请重新识别或手动选择。");
  // This token is good when issued. The failed detection that follows replaces it, so an older
  // match cannot be used after the device has answered differently.
  token = service_->detect(request(id))["token"];
  device(false);
  EXPECT_EQ(service_->detect(request(id))["state"], "unmatched");
  EXPECT_EQ(stale("67e55044-10b1-426f-9247-bb680e5fe003"), "固件识别已失效，请重新识别或手动选择。");
  // The one record is the job written at the start of the test; the three refusals added none.
  expect_nothing_left_but(1);
}

TEST_F(StartFirmware, AnAutomaticScriptStartProbesThenARecoveryValueReusesTheImage) {
  device(true);
  service();
  std::string id = project();
  json done = finished(start(script(id, {{"recovery", "verify-1"}})));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(flashed_image(), installed_.string());
  std::size_t probed = probes();
  // Without this check the unchanged count at the end would also hold if no start had ever probed.
  EXPECT_GT(probed, 0u);

  // The same verification again: the image of the written job, no probe.
  json again = finished(start(script(id, {{"recovery", "verify-1"}, {"requestId", "67e55044-10b1-426f-9247-bb680e5fe0aa"}})));
  EXPECT_EQ(again["state"], "written") << again.dump();
  EXPECT_EQ(flashed_image(), installed_.string());
  EXPECT_EQ(probes(), probed);
}

}  // namespace
