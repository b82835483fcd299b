// Flashing a designer artifact: the designer start with its checks under
// the device lock, and the artifact road of the MCP start. Jobs run for
// real against the stand-in tool (its flash answers from a switch).
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "design_fixture.h"
#include "flash/messages.h"

namespace {

namespace fs = std::filesystem;
using flash_test::error_of;
using nlohmann::json;

// Starts flashing jobs from one prepared artifact, through start_design and through start_mcp, and
// checks the finished job together with the calls the tool received. request() and mcp() build
// valid bodies that a test changes by a field or two. The request id ties repeated starts to one
// job, so a test that wants a second job has to send a new id.
class DesignStart : public design_test::DesignTest {
 protected:
  void SetUp() override {
    DesignTest::SetUp();
    service();
    artifact_ = prepare(bundle());
    id_ = artifact_["artifactId"];
  }

  json request(json extra = json::object()) {
    json r = {{"requestId", kRequestId}, {"artifactId", id_},       {"mode", "script"},
              {"confirmedFirmware", true}, {"port", kPort}, {"portIdentity", identity()}};
    // A case that changes nothing has a null extra, and update() throws on null.
    if (!extra.is_null()) r.update(extra);
    return r;
  }
  json start_design(const json& body) { return design_flash::start_design(*service_, body); }
  std::string error(const json& body) { return error_of([&] { start_design(body); }); }

  json mcp(json extra = json::object()) {
    json r = {{"request_id", kRequestId}, {"artifact_id", id_}};
    r.update(extra);
    return r;
  }

  // Identifying the firmware on the device shows up in the tool's log as a "log view-binary" call,
  // so counting these counts the probes.
  std::size_t probes() const { return calls_of("log", "view-binary"); }

  // The flash command's script flag and path.
  std::pair<std::string, std::string> flashed_payload() const {
    for (const auto& args : calls()) {
      if (args.size() > 2 && args[2] == "flash") {
        // Stops one short of the end because the value is the argument after the flag. Without a
        // flash call the result is a pair of empty strings, which fails the comparison instead of
        // crashing.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i] == "--bin" || args[i] == "--script") return {args[i], args[i + 1]};
        }
      }
    }
    return {};
  }

  json artifact_;
  std::string id_;
};

TEST_F(DesignStart, ScriptModeWritesTheVerifiedImage) {
  json done = finished(start_design(request()));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(done["artifactId"], id_);
  EXPECT_EQ(done["projectName"], "Demo design");
  EXPECT_EQ(flashed_payload(), std::make_pair(std::string("--bin"), (artifacts() / id_ / "script.bin").string()));
  EXPECT_EQ(probes(), 1u);
}

TEST_F(DesignStart, FullModeWritesStagingWithoutAProbe) {
  // The device reports another firmware, which would stop script mode. Full mode goes through even
  // so, with the firmware unconfirmed and no probe made.
  tool(json::object(), {entry()}, flash_test::StartsTest::probe_lines("Other_HW"));
  json done = finished(start_design(request({{"mode", "full"}, {"confirmedFirmware", false}})));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(flashed_payload(), std::make_pair(std::string("--script"), (artifacts() / id_ / "staging").string()));
  EXPECT_EQ(probes(), 0u);
}

TEST_F(DesignStart, RefusalsLeaveTheDeviceFree) {
  struct Case {
    const char* what;
    json extra;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"no UUID", {{"requestId", "x"}}, [] {}, "烧录请求编号无效。"},
      {"script unconfirmed", {{"confirmedFirmware", false}}, [] {}, "请确认设备使用匹配的固件。"},
      {"another mode", {{"mode", "x"}}, [] {}, "请确认设备使用匹配的固件。"},
      {"no mode", {{"mode", nullptr}}, [] {}, "请确认设备使用匹配的固件。"},
      {"a port not recommended", {},
       [&] { tool(json::object(), {{{"port_name", kPort}, {"vid", "0403"}, {"pid", "6001"}}}); },
       "请选择 CH343 或 CH347F 的 A 口。"},
      {"another firmware on the device", {},
       [&] { tool(json::object(), {entry()}, flash_test::StartsTest::probe_lines("Other_HW")); },
       "无法确认设备当前底层与组态包使用的 Vyx6207 firmware 一致。请断开设备日志后，用当前下载口重新识别。"
       "需要更换底层时，才选择整包下载。"},
      {"another firmware, no name", {},
       [&] {
         tool(json::object(), {entry()}, flash_test::StartsTest::probe_lines("Other_HW"));
         json document = base_manifest();
         // Without a name in the manifest the message falls back to a general term for the bundled
         // firmware.
         document["firmware"].erase("name");
         manifest(document);
       },
       "无法确认设备当前底层与组态包使用的 随包固件 一致。请断开设备日志后，用当前下载口重新识别。"
       "需要更换底层时，才选择整包下载。"},
      {"a reused firmware that is gone", {{"reuseVerifiedSoc", true}}, [] {},
       "本次任务的固件记录已变化，请重新发起真机验证。"},
      {"an altered image", {},
       [&] {
         fs::path script = artifacts() / id_ / "script.bin";
         // The artifact is changed after its preparation, so the start itself has to verify it
         // again.
         common::atomic_write(script, common::read_file(script) + "x");
       },
       "烧录产物已变动，请重新准备工程。"},
  };
  for (const auto& c : cases) {
    // Each case on an intact artifact, the fixture's tool and firmware.
    fs::remove_all(artifacts());
    // The tool and the manifest are reset before prepare(), which uses both. The new artifact must
    // get the same id as in SetUp, because request() still sends id_.
    tool();
    manifest(base_manifest());
    prepare(bundle());
    c.setup();
    json body = request(c.extra);
    // update() has stored a null mode; erasing it tests a body that lacks the field altogether.
    if (c.extra.contains("mode") && c.extra["mode"].is_null()) body.erase("mode");
    EXPECT_EQ(error(body), c.error) << c.what;
    // The device lock can be taken again and no job is recorded, so a refused start does not block
    // the next one.
    EXPECT_TRUE(service_->lock_device().is_open()) << c.what;
    EXPECT_EQ(service_->state.lock()->jobs.size(), 0u) << c.what;
  }
  // A manual port is allowed where the device is not recommended.
  prepare(bundle());
  tool(json::object(), {{{"port_name", kPort}, {"vid", "0403"}, {"pid", "6001"}}});
  // The same device that was refused in the table is accepted once manualPort is set.
  EXPECT_EQ(finished(start_design(request({{"manualPort", true}})))["state"], "written");
}

TEST_F(DesignStart, ARepeatedRequestStartsOneJob) {
  // The delay of 300 ms keeps the first job in its flash step while the other request arrives.
  tool({{"flash script", {{"delayMs", 300}, {"output", {{{"command", "flash.script"}, {"status", "ok"}}}}}}});
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto attempt = [&] {
    // Both threads wait on the shared future, so that set_value() releases them at nearly the same
    // moment.
    ready.wait();
    try {
      return start_design(request())["jobId"].get<std::string>();
    } catch (const common::Error& e) {
      return "error: " + e.message();
    }
  };
  auto a = std::async(std::launch::async, attempt);
  auto b = std::async(std::launch::async, attempt);
  go.set_value();
  std::set<std::string> jobs;
  // One of the two starts may be refused while the other holds the device, so errors are left out.
  // Those that succeed must name the same job.
  for (const std::string& result : {a.get(), b.get()}) {
    if (!result.starts_with("error: ")) jobs.insert(result);
  }
  EXPECT_EQ(jobs.size(), 1u);
  // The job is looked up by its request id, since either thread may have started it.
  json done = finished(service_->job({{"requestId", kRequestId}}));
  EXPECT_EQ(start_design(request())["jobId"], done["jobId"]);
  // A known request id is bound to its first parameters: repeating them returns the finished job,
  // changing the mode or port is an error, and the flash count stays at 1.
  EXPECT_EQ(error(request({{"mode", "full"}})), "烧录请求与此前参数不一致。");
  EXPECT_EQ(error(request({{"port", "/dev/cu.other"}})), "烧录请求与此前参数不一致。");
  EXPECT_EQ(flashes(), 1u);
}

TEST_F(DesignStart, TheMcpStartTakesTheArtifactRoad) {
  EXPECT_EQ(error_of([&] { start_mcp(mcp({{"soc", "x"}})); }), "组态烧录使用产物对应的底层固件。");
  EXPECT_EQ(error_of([&] { start_mcp(mcp({{"artifact_id", std::string(64, 'c')}})); }),
            "No such file or directory");
  // No port: the recommended one; soc null is accepted.
  json done = finished(start_mcp(mcp({{"soc", nullptr}})));
  EXPECT_EQ(done["state"], "written") << done.dump();
  EXPECT_EQ(done["port"], kPort);
  EXPECT_EQ(done["mode"], "script");
  // The repeat leaves out soc where the first request sent null, and still finds the same job: the
  // two count as equal.
  EXPECT_EQ(start_mcp(mcp())["jobId"], done["jobId"]);

  // Through the MCP start a port that is not recommended is refused.
  tool(json::object(), {{{"port_name", kPort}, {"vid", "0403"}, {"pid", "6001"}}});
  // kSession serves here as an unused request id, because kRequestId already belongs to the
  // finished job.
  EXPECT_EQ(error_of([&] { start_mcp(mcp({{"request_id", kSession}, {"port", kPort}})); }),
            "请选择 CH343 或 CH347F 的 A 口。");
}

TEST_F(DesignStart, AVerifiedDeviceReusesItsFirmwareWithoutAProbe) {
  const json port_identity = identity();
  json body = mcp({{"verify_device", true}, {"recovery_session", kSession}, {"port_identity", port_identity}});
  ASSERT_EQ(finished(start_mcp(body))["state"], "written");
  {
    // The inner block gives the state lock back before the next start, which would otherwise find
    // it held by this thread.
    auto s = service_->state.lock();
    // ASSERT, not EXPECT, because the next line dereferences the value.
    ASSERT_TRUE(s->recovery);
    EXPECT_EQ(s->recovery->value, json({kSession, port_identity, {"design", "vyxui"}}));
  }
  std::size_t probed = probes();
  // A new request id is needed, or the finished job would be returned without flashing. Session
  // and port identity stay the same, which lets the verified firmware be reused.
  body["request_id"] = "0b6f4f7e-7d0a-4a8e-9a51-3c2b1d0e9f21";
  ASSERT_EQ(finished(start_mcp(body))["state"], "written");
  EXPECT_EQ(probes(), probed) << "the verified firmware is reused";
}

}  // namespace
