// The installed firmware image, the probe of a device's firmware through
// the stand-in tool's log viewer, and the detect operation.
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/sha256.h"
#include "flash/flash.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using flash_test::error_of;
using nlohmann::json;

// The last part of the name is the number a device must report: with 103 here, firmware[103]
// matches and firmware[104] does not.
constexpr char kInstalledImage[] = "Quelor-SoC_V1033_Vyx5303_103.soc";
constexpr char kBytes[] = "installed image bytes";
constexpr char kDevicePort[] = "/dev/cu.wchusbserial7701";
// The vid and pid are what make this port recommended; an entry with the port name alone is
// answered as unsupported further down.
const json kEntry = {{"port_name", kDevicePort}, {"vid", "1a86"}, {"pid", "55d3"}};
const char* const kHw = "+HW: Vyx5303_A10";
const char* const kBase = "BASEINFO: Vyx5303_A10 Quelor_V1033_Vyx530X";

json raw(const std::string& line) { return {{"type", "log_entry"}, {"entry", {{"raw", line}}}}; }

// Installs a valid image and manifest, then lets a test script what the port answers. device()
// sets the tool's output, service() comes from the base fixture, and request() or probe() goes
// through the service as a caller would.
class Detect : public flash_test::ServiceTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the steps after it write below root_.
    ServiceTest::SetUp();
    fs::create_directories(resources());
    common::atomic_write(resources() / kInstalledImage, kBytes);
    firmware({{"path", kInstalledImage}, {"sha256", common::sha256_hex(kBytes)}, {"id", "vyx6207-vyx5303-v1033-103"},
              {"name", "Vyx6207 firmware"}, {"baudRate", 6000000}});
  }

  fs::path resources() const { return root_ / "resources" / "_local" / "flash-resources"; }

  // Replaces the whole manifest, so a caller that changes one fact must pass the others again. A
  // running service sees the change on its next installed_soc().
  void firmware(const json& facts) { common::atomic_write(resources() / "manifest.json", json({{"firmware", facts}}).dump()); }

  // The port answers a probe with `lines` (log entries), or with `log`
  // switches of the tool as they are.
  void device(const std::vector<std::string>& lines, std::vector<json> entries = {kEntry}) {
    // Starts as an explicit array so that a silent device gives an empty list and not null.
    json output = json::array();
    for (const auto& line : lines) output.push_back(raw(line));
    device_switches({{"output", output}}, std::move(entries));
  }
  void device_switches(const json& log, std::vector<json> entries = {kEntry}) {
    // Both viewers get the same answer, so the result does not depend on which one the service
    // picks; a separate test pins that choice.
    list_only(std::move(entries), {{"log view-binary", log}, {"log view", log}});
  }

  // Takes the identity from a fresh listing, since it is the service that issues it. A missing
  // port is recorded with ADD_FAILURE because the fatal assertions cannot be used in a function
  // that returns a value.
  json request() {
    json listing = service_->ports();
    for (const auto& record : listing["ports"]) {
      if (record["port_name"] == kDevicePort) return {{"port", kDevicePort}, {"portIdentity", record["identity"]}};
    }
    ADD_FAILURE() << "no port";
    return json::object();
  }

  // Calls the probe directly, without the device lock and the token that detect() deals with.
  std::string probe() {
    auto installed = service_->installed_soc();
    return service_->probe_bundled_firmware(service_->port(request()), installed.facts);
  }

  std::size_t log_calls() const {
    std::size_t n = 0;
    // Other tool calls, such as the port listing, are recorded too, so only those that begin with
    // log are counted.
    for (const auto& args : calls()) n += !args.empty() && args[0] == "log";
    return n;
  }
};

TEST_F(Detect, InstalledImageIsProvenByItsDigest) {
  service();
  auto installed = service_->installed_soc();
  EXPECT_EQ(installed.image, fs::canonical(resources() / kInstalledImage));
  EXPECT_EQ(installed.facts["name"], "Vyx6207 firmware");

  // A path that wanders inside the directory comes back canonical.
  fs::create_directories(resources() / "sub");
  // The sub directory must exist for the path to resolve: sub/../ leads back to the image, and the
  // canonical form drops the detour.
  json facts = installed.facts;
  facts["path"] = std::string("sub/../") + kInstalledImage;
  firmware(facts);
  EXPECT_EQ(service_->installed_soc().image, fs::canonical(resources() / kInstalledImage));

  // This file has the right bytes and digest, so only its place can get it refused. Two steps up
  // from _local/flash-resources is resources, which is where ../../outside.soc points; the link
  // reaches the same file from inside.
  common::atomic_write(root_ / "resources" / "outside.soc", kBytes);
  ASSERT_EQ(::symlink((root_ / "resources" / "outside.soc").c_str(), (resources() / "link.soc").c_str()), 0);
  struct Case {
    const char* what;
    json facts;
    std::string message;
  } cases[] = {
      {"no firmware", nullptr, "固件资源缺失。"},
      {"no path", {{"sha256", common::sha256_hex(kBytes)}}, "固件资源缺失。"},
      {"path not a text", {{"path", 1}}, "固件资源缺失。"},
      {"outside through ..", {{"path", "../../outside.soc"}, {"sha256", common::sha256_hex(kBytes)}}, "固件路径无效。"},
      {"outside through a link", {{"path", "link.soc"}, {"sha256", common::sha256_hex(kBytes)}}, "固件路径无效。"},
      {"upper-case digest", {{"path", kInstalledImage}, {"sha256", std::string("D").append(common::sha256_hex(kBytes), 1)}},
       "本机固件校验失败。"},
      {"other digest", {{"path", kInstalledImage}, {"sha256", common::sha256_hex("other")}}, "本机固件校验失败。"},
  };
  for (const auto& c : cases) {
    // Null facts stand for a manifest without a firmware entry, written as an empty object.
    common::atomic_write(resources() / "manifest.json",
                         c.facts.is_null() ? std::string("{}") : json({{"firmware", c.facts}}).dump());
    EXPECT_EQ(error_of([&] { service_->installed_soc(); }), c.message) << c.what;
  }
  EXPECT_TRUE(error_of([&] { firmware({{"path", "missing.soc"}}), service_->installed_soc(); }).find("missing.soc") !=
              std::string::npos);
  common::atomic_write(resources() / "manifest.json", "{");
  EXPECT_NE(error_of([&] { service_->manifest(); }), "no error");
  fs::remove(resources() / "manifest.json");
  EXPECT_NE(error_of([&] { service_->manifest(); }), "no error");
}

TEST_F(Detect, ProbeAnswersFromTheDevicesLines) {
  // A match needs a hardware line of the image's module and a single base text; a firmware number
  // may be absent, but if reported it must agree. A device that says anything else is unmatched,
  // and no_response is kept for one that says nothing.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string result;
  } cases[] = {
      {"exact", {"I/main boot", kHw, kBase, "firmware[103]"}, "matched"},
      {"hardware in other letter case", {"+HW: VYX5303_a10", kBase}, "matched"},
      {"hardware of the same module", {"+HW: Vyx6203M1", kBase}, "matched"},
      {"no hardware line", {kBase}, "unmatched"},
      {"two base texts", {kHw, kBase, "BASEINFO: x Quelor_V1000_Vyx530X"}, "unmatched"},
      {"other number", {kHw, kBase, "firmware[104]"}, "unmatched"},
      {"something unrelated", {"I/main tick"}, "unmatched"},
      {"silent", {}, "no_response"},
  };
  for (const auto& c : cases) {
    device(c.lines);
    service();
    EXPECT_EQ(probe(), c.result) << c.what;
  }

  // Two different hardware lines raise an error, unlike two base texts, which merely count as
  // unmatched.
  device({kHw, "+HW: Vyx5302_A10", kBase});
  service();
  EXPECT_EQ(error_of([&] { probe(); }), "串口返回了多个硬件型号。");

  // An error entry from the tool reaches the caller with its message unchanged.
  device_switches({{"output", {{{"type", "error"}, {"message", "无法打开串口"}}}}});
  service();
  EXPECT_EQ(error_of([&] { probe(); }), "无法打开串口");

  // An image name without a number: a reported number prevents the match.
  common::atomic_write(resources() / "Quelor-SoC.soc", kBytes);
  firmware({{"path", "Quelor-SoC.soc"}, {"sha256", common::sha256_hex(kBytes)}, {"id", "vyx6207-vyx5303-v1033-103"}});
  device({kHw, kBase, "firmware[103]"});
  service();
  EXPECT_EQ(probe(), "unmatched");
  device({kHw, kBase});
  EXPECT_EQ(probe(), "matched");
}

TEST_F(Detect, ProbeAsksInBinaryWithItsIdentityRequest) {
  device({kHw, kBase});
  service();
  probe();
  std::vector<std::string> expected = {"log", "view-binary", "--format", "jsonl", "--port", kDevicePort, "--baud", "6000000",
                                       "--probe"};
  // Fatal on purpose: the next line reads the last call, which must be this single log call.
  ASSERT_EQ(log_calls(), 1u);
  EXPECT_EQ(calls().back(), expected);
}

TEST_F(Detect, MatchedDetectionGivesATokenForThePort) {
  device({kHw, kBase, "firmware[103]"});
  service();
  json reply = service_->detect(request());
  ASSERT_EQ(reply["state"], "matched") << reply;
  std::string token = reply["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reply["name"], "Vyx6207 firmware");
  EXPECT_EQ(reply["baudRate"], 6000000);
  json identity = request()["portIdentity"];
  {
    // The braces release the state before detect() is called again below.
    auto s = service_->state.lock();
    ASSERT_TRUE(s->detection);
    EXPECT_EQ(s->detection->token, token);
    EXPECT_EQ(s->detection->identity, identity);
    // Only a future expiry is required; the length of the period is not pinned here.
    EXPECT_GT(s->detection->expiry, std::chrono::steady_clock::now());
  }

  // A detect refused by the lock leaves the token; one that runs clears it.
  {
    flash::LockFile held = service_->lock_device();
    EXPECT_NE(error_of([&] { service_->detect(request()); }), "no error");
    EXPECT_EQ(service_->state.lock()->detection->token, token);
  }
  device({kHw, kBase, "firmware[104]"});
  // The whole reply is compared, so an unmatched device must get no token, name or baud rate.
  EXPECT_EQ(service_->detect(request()), json({{"state", "unmatched"}}));
  EXPECT_FALSE(service_->state.lock()->detection);
}

TEST_F(Detect, PortsThatAreNotRecommendedAreNotProbed) {
  device({kHw, kBase}, {{{"port_name", kDevicePort}}});
  service();
  // Plants an old token to show that detection clears it even when the port is turned down without
  // a probe.
  service_->state.lock()->detection = flash::Detection{"t", "i", std::chrono::steady_clock::now()};
  EXPECT_EQ(service_->detect(request()), json({{"state", "unsupported"}}));
  EXPECT_EQ(log_calls(), 0u);
  EXPECT_FALSE(service_->state.lock()->detection);
}

TEST_F(Detect, SilentDeviceAndMissingImage) {
  device({});
  service();
  EXPECT_EQ(service_->detect(request()), json({{"state", "no_response"}}));
  fs::remove(resources() / kInstalledImage);
  EXPECT_NE(error_of([&] { service_->detect(request()); }), "no error");
  // Still the one call from the first detection: the missing image is noticed before the device is
  // probed.
  EXPECT_EQ(log_calls(), 1u);
}

TEST_F(Detect, ALiveSessionOnTheDeviceRefusesDetection) {
  // With hang set the tool keeps running, so the log session opened below still holds the device
  // when detection is tried.
  device_switches({{"output", json::array()}, {"hang", true}});
  service();
  json session = request();
  session["token"] = "0123456789abcdef0123456789abcdef";
  service_->logs(session);
  EXPECT_EQ(error_of([&] { service_->detect(request()); }),
            "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。");
  // Right after a close the device is free again (and silent: the tool
  // ends without a line rather than at the probe's time limit).
  service_->log_close(session);
  device({});
  // No wait or retry comes before this call, so log_close() must have freed the device by the time
  // it returns.
  EXPECT_EQ(service_->detect(request()), json({{"state", "no_response"}}));
}

}  // namespace
