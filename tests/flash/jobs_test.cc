// The job table of the service: launch, the worker's record updates,
// lookup and shutdown, over the stand-in tool.
#include <future>
#include <system_error>

#include "common/error.h"
#include "common/sha256.h"
#include "flash/messages.h"
#include "flash/worker.h"
#include "service_fixture.h"

namespace {

using flash_test::ServiceTest;
using nlohmann::json;

using flash_test::error_of;

// Runs whole jobs against one listed port. A test sets the tool's answers first, then creates the
// service, then launches, because launch_request locks the device through that service.
class JobsTest : public ServiceTest {
 protected:
  static constexpr const char* kPort = "/dev/cu.wchusbserial1120";

  // One listed port and the tool's flash answer for `mode` ("script"/"run").
  static json entry() { return {{"port_name", kPort}, {"vid", "1a86"}, {"pid", "55d3"}}; }
  // A later call replaces the answers, so one service can run several jobs with different tool
  // output.
  void tool(const std::string& mode, json answer) { list_only({entry()}, {{"flash " + mode, std::move(answer)}}); }
  // The appended line is the one that ends a job well; its command has to name the same mode as
  // the job.
  static json completes(const std::string& mode, json before = json::array()) {
    before.push_back({{"command", "flash." + mode}, {"status", "ok"}});
    return {{"output", before}};
  }

  // The identity comes from the same function and port entry that the service sees, so it matches
  // unless a test overrides it. Keys in extra replace whole top-level values.
  json request(json extra = json::object()) {
    json r = {{"id", "0123456789abcdef0123456789abcdef"},
              {"requestId", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
              {"port", kPort},
              {"portIdentity", flash::port_records({entry()}, flash::PortSettings{}, {})[0]["identity"]},
              {"mode", "script"}};
    r.update(extra);
    return r;
  }

  // The result owns the device lock and the job directory, so a second request cannot be built
  // while one is alive. With facts left out, launch has to ask the tool about the image; an empty
  // object counts as given and saves that call.
  flash::LaunchRequest launch_request(json req, std::optional<json> facts = std::nullopt) {
    std::filesystem::create_directories(root_ / "work" / "tmp" / "script");
    common::atomic_write(root_ / "work" / "fw.soc", "image");
    flash::LaunchRequest in{std::move(req), "Demo", service_->lock_device(), root_ / "work" / "fw.soc",
                            std::move(facts), {flash::ScriptPayload::kDirectory, root_ / "work" / "tmp" / "script"},
                            flash::TempDir(root_ / "work" / "tmp"), std::nullopt};
    return in;
  }

  // Waits for the job to end: shutdown returns once no job runs.
  json finished(const json& record) {
    // The record outlives the shutdown, and the service still accepts a launch afterwards, which
    // the tests running several jobs in a row rely on.
    service_->shutdown();
    return service_->job({{"jobId", record["jobId"]}});
  }
};

TEST_F(JobsTest, AScriptJobRunsToWrittenAndReleasesEverything) {
  tool("script", completes("script", {{{"type", "progress"}, {"percent", 50}}}));
  auto& flash = service();
  // The number 3 among the module names is there to be skipped: the log line below lists only ui
  // and net.
  json record = flash.launch(launch_request(request({{"recovery", "session-1"},
                                                     {"defaultLibraries", {{"version", "1.2.0"},
                                                                           {"modules", {"ui", 3, "net"}}}}})));
  // The record is a copy made at launch, so the checks down to the logs see the starting values
  // however fast the worker runs.
  EXPECT_EQ(record["state"], "running");
  EXPECT_EQ(record["stage"], "正在等待设备进入下载模式");
  EXPECT_EQ(record["progress"], 0);
  EXPECT_EQ(record["projectName"], "Demo");
  EXPECT_EQ(record["artifactId"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record["nativeUsbDeviceId"], nullptr);
  EXPECT_EQ(record["externalPrepared"], false);
  EXPECT_EQ(record["startupVerified"], false);
  EXPECT_EQ(record["error"], "");
  EXPECT_EQ(record["jobId"].get<std::string>().size(), 32u);
  EXPECT_EQ(record["logs"], json({"仅下载脚本 · 串口 /dev/cu.wchusbserial1120 · 底层 未声明 · SOC 声明的脚本地址 0x00300000",
                                  "默认扩展库 1.2.0：ui、net"}));

  json done = finished(record);
  EXPECT_EQ(done["state"], "written");
  EXPECT_EQ(done["stage"], "写入校验通过");
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["error"], "");
  // The whole job directory is gone, not only the script directory inside it.
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "tmp"));
  // Locking throws when the device is held, so getting a lock shows that the job has let go. The
  // temporary frees it again at the end of the statement.
  EXPECT_TRUE(flash.lock_device().is_open());
  {
    // The guard lives only in this block, so the state is unlocked before the service is called
    // again below.
    auto s = flash.state.lock();
    EXPECT_FALSE(s->busy);
    EXPECT_EQ(s->workers, 0u);
    ASSERT_TRUE(s->recovery.has_value());
    EXPECT_EQ(s->recovery->value, "session-1");
    EXPECT_EQ(s->recovery->image, root_ / "work" / "fw.soc");
  }
  // The tool was asked for the image facts, the debug option and the flash.
  auto args = calls();
  // Stops here on too few calls, since back() on an empty list is undefined.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args.back(), (std::vector<std::string>{"--format", "jsonl", "flash", "script", "--soc",
                                                   (root_ / "work" / "fw.soc").string(), "--port", kPort, "--script",
                                                   (root_ / "work" / "tmp" / "script").string(), "--luac-debug",
                                                   "0"}));
  // Only the flash itself holds the device lock with the job.
  auto held = inherited();
  // There is one list of inherited locks for each tool call, and the flash is the last call. Once
  // it is removed, the earlier calls must have inherited none.
  EXPECT_EQ(held.back(), std::vector<std::string>{"device-write.lock"});
  held.pop_back();
  for (const auto& names : held) EXPECT_EQ(names, std::vector<std::string>{});
  EXPECT_EQ(flash.job({{"requestId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}})["jobId"], record["jobId"]);
}

TEST_F(JobsTest, AFullJobOnAnOrdinaryPortAsksNoImageFactsAndLogsNoFirstLine) {
  // Full mode is the tool's "run" command, so both the answer and its completion line use that
  // name.
  tool("run", completes("run"));
  auto& flash = service();
  json record = flash.launch(launch_request(request({{"mode", "full"}})));
  EXPECT_EQ(record["logs"], json::array());
  EXPECT_EQ(finished(record)["state"], "written");
  // Each call starts with "--format jsonl", which puts the command group at index 2. No facts were
  // passed in, so a "soc" call would show that launch had read the image.
  for (const auto& args : calls()) EXPECT_NE(args[2], "soc") << args[2];
}

TEST_F(JobsTest, ShutdownWaitsForARunningJob) {
  // The delay keeps the job running long enough for the lookup before shutdown to see it; without
  // it the job could end first.
  tool("script", {{"delayMs", 400}, {"output", {{{"command", "flash.script"}, {"status", "ok"}}}}});
  auto& flash = service();
  json record = flash.launch(launch_request(request(), json::object()));
  EXPECT_EQ(flash.job({{"jobId", record["jobId"]}})["state"], "running");
  flash.shutdown();
  json done = flash.job({{"jobId", record["jobId"]}});
  EXPECT_EQ(done["state"], "written");
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "tmp"));
  EXPECT_EQ(flash.state.lock()->workers, 0u);
}

TEST_F(JobsTest, FailedJobsCarryTheToolsLastErrorElseTheNoCompletionMessage) {
  auto& flash = service();
  // The last error wins over earlier ones, but a completion line for the right command turns even
  // a late error into success. Completion of "flash.run" does not count for a script job. An error
  // without text leaves the general message.
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"output", {{{"type", "error"}, {"message", "first"}}, {{"status", "error"}, {"message", "串口忙"}}}}},
       "串口忙"},
      {{{"output", json::array()}}, std::string(flash::messages::kNoCompletion)},
      {{{"output", {{{"command", "flash.run"}, {"status", "ok"}}}}}, std::string(flash::messages::kNoCompletion)},
      {{{"output", {{{"type", "error"}, {"message", "late"}}, {{"command", "flash.script"}, {"status", "ok"}}}}}, ""},
      // The tool puts an error's text in "message", else in "error".
      {{{"output", {{{"type", "error"}, {"error", "x"}}}}}, "x"},
      {{{"output", {{{"type", "error"}, {"message", "m"}, {"error", "e"}}}}}, "m"},
      {{{"output", {{{"type", "error"}, {"code", 5}}}}}, std::string(flash::messages::kNoCompletion)},
  };
  for (const auto& c : cases) {
    tool("script", c.answer);
    // All cases share one service and add their records to the same table. Null request ids never
    // match each other, so each job is found by its job id alone.
    json done = finished(flash.launch(launch_request(request({{"requestId", nullptr}}), json::object())));
    EXPECT_EQ(done["error"], c.error) << c.answer.dump();
    EXPECT_EQ(done["state"], c.error.empty() ? "written" : "failed");
    EXPECT_EQ(done["stage"], c.error.empty() ? "写入校验通过" : "烧录失败");
  }
  // Without a usable recovery value nothing is kept.
  EXPECT_FALSE(flash.state.lock()->recovery.has_value());
}

TEST_F(JobsTest, AFailedLaunchRecordsNothingAndReleasesTheLockAndDirectory) {
  tool("script", completes("script"));
  auto& flash = service();
  // An identity that differs from the listed port's makes launch refuse before it creates a
  // record.
  json bad = request({{"portIdentity", "0000"}});
  EXPECT_EQ(error_of([&] { flash.launch(launch_request(bad)); }), "所选串口已断开或设备已变化，请刷新端口。");
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "tmp"));
  EXPECT_TRUE(flash.lock_device().is_open());
  EXPECT_EQ(flash.state.lock()->jobs.size(), 0u);
  EXPECT_FALSE(flash.state.lock()->busy);
  // The lookup uses the request id of the refused request, so it would find a record left behind.
  EXPECT_EQ(error_of([&] { flash.job(bad); }), "找不到此烧录任务。");

  // An image whose facts cannot be read.
  auto in = launch_request(request());
  // The facts are left out here, so launch must ask the tool about this missing file.
  in.image = root_ / "work" / "missing.soc";
  EXPECT_TRUE(error_of([&] { flash.launch(std::move(in)); }).starts_with("设备工具执行失败（exit status: 1）"));
  // The variable in is still in scope, so its destructor cannot have freed the lock: launch must
  // have taken it over and released it while failing.
  EXPECT_TRUE(flash.lock_device().is_open());

  // The debug-option probe fails.
  list_only({entry()}, {{"flash script --help", {{"exit", 3}}}});
  EXPECT_EQ(error_of([&] { flash.launch(launch_request(request(), json::object())); }),
            "无法检查烧录 CLI 支持的参数（exit status: 3）。");
  EXPECT_EQ(flash.state.lock()->jobs.size(), 0u);
}

// Unlike a refused launch, this one fails after the record exists. The caller gets the error, and
// the record stays in the table as failed.
TEST_F(JobsTest, AWorkerThatCannotStartFailsItsJobAndFreesEverything) {
  tool("script", completes("script"));
  flash::Options options;
  options.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto& flash = service(std::move(options));
  // The text comes from the system library, as its wording differs between platforms.
  std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  json req = request();
  EXPECT_EQ(error_of([&] { flash.launch(launch_request(req, json::object())); }), "烧录失败: " + reason);
  json record = flash.job(req);
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["stage"], "烧录失败");
  EXPECT_EQ(record["error"], reason);
  // No worker ever ran to clean up, so the failing launch itself has to undo the busy flag and the
  // worker count.
  EXPECT_FALSE(flash.state.lock()->busy);
  EXPECT_EQ(flash.state.lock()->workers, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "tmp"));
  EXPECT_TRUE(flash.lock_device().is_open());
}

TEST_F(JobsTest, ResourcesFollowTheScriptThroughTheTransfer) {
  tool("script", completes("script", {{{"type", "progress"}, {"percent", 100}}}));
  std::promise<json> seen;
  flash::Options options;
  // The hook stands in for the transfer and runs once the script is written. It looks the job up
  // through the service to catch the record in mid-job, then fails. The promise is captured by
  // reference, so it must outlive the worker; finished() ensures that by waiting.
  options.transfer_resources = [&seen](flash::JobContext& job) {
    seen.set_value(job.service->job({{"jobId", job.job_id}}));
    throw common::Error("端口已断开。", {"io"});
  };
  auto& flash = service(std::move(options));
  auto in = launch_request(request({{"recovery", "session-2"}}), json::object());
  in.resources = flash::DeviceResources{{{"sd/a.png", "png"}}, std::string(64, 'a')};
  json done = finished(flash.launch(std::move(in)));
  // Read after the job has ended, when the value is already set. Had the hook never run, get()
  // would block forever.
  json during = seen.get_future().get();
  EXPECT_EQ(during["scriptWritten"], true);
  EXPECT_EQ(during["stage"], "脚本已写入，等待设备文件服务");
  // With resources to follow, the script fills only the first 60 percent, so the tool's 100 shows
  // as 60.
  EXPECT_EQ(during["progress"], 60);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["stage"], "外置资源下载失败");
  EXPECT_EQ(done["error"], "脚本已写入，外置资源下载失败：端口已断开。: io");
  // The failed transfer let the device go and took the job directory along.
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "tmp"));
  EXPECT_TRUE(flash.lock_device().is_open());
  // The script was written, so its image serves a later script-only job
  // although the resources failed.
  auto s = flash.state.lock();
  ASSERT_TRUE(s->recovery.has_value());
  EXPECT_EQ(s->recovery->value, "session-2");
}

TEST_F(JobsTest, NativeUsbPortsNeedASocOrBootRoleAndAnEc7xxImage) {
  tool("script", completes("script"));
  flash::NativeUsbRoles roles = {{kPort, {"1-2", "user"}}};
  flash::Options options;
  // Captured by reference, so assigning to roles below changes what the running service sees.
  options.native_roles = [&roles] { return roles; };
  auto& flash = service(std::move(options));
  // Builds the identity from the current roles on each call, so it still matches after the role
  // has changed.
  auto native_request = [&] {
    return request({{"portIdentity", flash::port_records({entry()}, flash::PortSettings{}, roles)[0]["identity"]}});
  };
  EXPECT_EQ(error_of([&] { flash.launch(launch_request(native_request(), json::object())); }),
            "请选择原生 USB 的 SOC 日志／命令口或 BOOT 下载口。");
  roles = {{kPort, {"1-2", "boot"}}};
  EXPECT_EQ(error_of([&] { flash.launch(launch_request(native_request(), json{{"chip", {{"type", "esp32"}}}})); }),
            "此固件不适用于原生 USB EC7xx 下载。");

  json record = flash.launch(launch_request(native_request(), json{{"chip", {{"type", "EC718"}}}}));
  // The record carries a hash of the USB device id, not the id itself.
  EXPECT_EQ(record["nativeUsbDeviceId"], common::sha256_hex("1-2"));
  // The tool lists the BOOT port, but not as a native interface: the BOOT
  // step fails the job before the tool runs.
  json done = finished(record);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "烧录工具未唯一识别所选 BOOT 口，请检查 USB 下载驱动或断开其他 EC7xx 设备。");
  // The job failed before its write step, so no call may be in the "flash" group.
  for (const auto& args : calls()) EXPECT_NE(args[2], "flash");
}

// Feeds single output lines to the handler without a worker or a tool. The record is inserted by
// hand with just the fields the handler updates.
TEST_F(ServiceTest, JobLinesDriveProgressStageLogsAndTheOutcome) {
  auto& flash = service();
  flash.state.lock()->jobs.insert({{"jobId", "j"}, {"state", "running"}, {"progress", 0}, {"logs", json::array()}});
  // Starts each series from zero with a fresh line state and returns the progress after every
  // line. The state guard is a temporary, released before the handler and the lookup run.
  auto progress_after = [&](bool resources, std::vector<json> percents) {
    flash.state.lock()->jobs.find("j")->operator[]("progress") = 0;
    flash::JobLineState lines;
    std::vector<json> seen;
    for (const auto& p : percents) {
      flash::handle_job_line(flash, "j", "flash.script", resources, lines,
                             json({{"type", "progress"}, {"percent", p}}).dump());
      seen.push_back(flash.job({{"jobId", "j"}})["progress"]);
    }
    return seen;
  };
  // Progress never falls, so 30 after 50 stays 50. A reported 100 stops at 99, as only the end of
  // the job makes it 100.
  EXPECT_EQ(progress_after(false, {50, 30, 100}), (std::vector<json>{50.0, 50.0, 99.0}));
  // With resources the percentage is scaled by 0.6: 30 gives 18, 12.5 would give 7.5 and is
  // ignored as a step back, and 100 gives 60.
  EXPECT_EQ(progress_after(true, {30, 12.5, 100}), (std::vector<json>{18.0, 18.0, 60.0}));
  // Values above 100, below zero or written as text are ignored, and the next valid one still
  // counts.
  EXPECT_EQ(progress_after(false, {120, "50", -1, 7}), (std::vector<json>{0, 0, 0, 7.0}));
  EXPECT_EQ(flash.job({{"jobId", "j"}})["stage"], "正在烧录与校验");

  flash::JobLineState lines;
  auto line = [&](const std::string& text) { flash::handle_job_line(flash, "j", "flash.script", false, lines, text); };
  line("plain text");
  line(R"({"type":"log_entry","entry":{"level":"error","module":"m","message":"bad"}})");
  line(R"({"type":"info","message":"note"})");
  line(R"({"command":"flash.run","status":"ok"})");
  EXPECT_FALSE(lines.script_written);
  line(R"({"type":"error","message":"e1"})");
  line(R"({"status":"error","error":"no message"})");
  EXPECT_EQ(lines.tool_error, "no message");
  // A later error without text clears the earlier one, so an outdated message is not kept.
  line(R"({"status":"error","code":1})");
  EXPECT_EQ(lines.tool_error, "");
  line(R"({"command":"flash.script","status":"ok"})");
  EXPECT_TRUE(lines.script_written);
  json logs = flash.job({{"jobId", "j"}})["logs"];
  // A log entry is shortened to the first letter of its level, the module and the message. Lines
  // carrying only a status or a completion are not logged, so "no message" is absent here.
  EXPECT_EQ(logs, json({"plain text", "E/m bad", "note", "e1"}));
  // A record that is gone is skipped quietly.
  flash::handle_job_line(flash, "gone", "flash.script", false, lines, "text");
}

}  // namespace
