// The start shared by AI tools, the device helper and acceptance, for
// stored source projects: what it reads of its loose request, how it
// picks and checks the port, repeated request ids, and the recovery value
// a device verification hands on. Jobs run for real against the stand-in
// tool; no device is needed.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "flash/messages.h"
#include "starts_fixture.h"

namespace {

using flash_test::error_of;
using nlohmann::json;

class McpStart : public flash_test::StartsTest {
 protected:
  // A full flash of `id` with the request's own image.
  json request(const std::string& id, json extra = json::object()) {
    json r = {{"request_id", kRequestId}, {"project_id", id}, {"mode", "full"}, {"port", kPort}, {"soc", "aW1hZ2U="}};
    r.update(extra);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null() && it.key() != "port") r.erase(it.key());  // null here means "leave out"
    }
    return r;
  }
  std::string error(const json& body) { return error_of([&] { start_mcp(body); }); }

  void expect_device_free() { EXPECT_TRUE(service_->lock_device().is_open()); }
};

TEST_F(McpStart, RequestIsCheckedInOrder) {
  service();
  std::string id = project();
  struct Case {
    json extra;
    std::string error;
  } cases[] = {
      {{{"request_id", nullptr}}, "请提供本次烧录的 request_id。"},
      {{{"request_id", 5}}, "请提供本次烧录的 request_id。"},
      {{{"request_id", "x"}}, "烧录请求编号无效。"},
      {{{"artifact_id", std::string(64, 'a')}}, "请选择源码项目 ID 或组态烧录产物 ID。"},
      {{{"project_id", nullptr}}, "请选择源码项目 ID 或组态烧录产物 ID。"},
      {{{"project_id", 5}}, "请选择源码项目 ID 或组态烧录产物 ID。"},
      {{{"mode", "FULL"}}, "请选择有效的烧录方式。"},
      {{{"mode", 1}}, "请选择有效的烧录方式。"},
      {{{"port", ""}}, "串口参数无效。"},
      {{{"port", 7}}, "串口参数无效。"},
      {{{"project_id", nullptr}, {"artifact_id", std::string(64, 'a')}, {"soc", "x"}},
       "组态烧录使用产物对应的底层固件。"},
      {{{"project_id", std::string(32, 'f')}}, "找不到此源码项目。"},
      {{{"port", "/dev/cu.elsewhere"}}, "所选串口已断开。"},
      {{{"port_identity", "another device"}}, "所选串口上的设备已变化，请重新发起真机验证。"},
  };
  for (const auto& c : cases) {
    std::string message = error(request(id, c.extra));
    EXPECT_TRUE(message.starts_with(c.error)) << c.extra.dump() << " gave " << message;
    expect_device_free();
  }
  EXPECT_EQ(service_->state.lock()->jobs.size(), 0u);
  EXPECT_EQ(flashes(), 0u);
}

TEST_F(McpStart, AcceptedFormsStartTheProject) {
  service();
  std::string id = project();
  const char* ids[] = {"{0b6f4f7e-7d0a-4a8e-9a51-3c2b1d0e9f12}", "urn:uuid:0b6f4f7e-7d0a-4a8e-9a51-3c2b1d0e9f13",
                       "0B6F4F7E-7D0A-4A8E-9A51-3C2B1D0E9F14"};
  for (const char* request_id : ids) {
    // A non-text artifact_id counts as absent; mode absent means "script".
    json done = finished(start_mcp(request(id, {{"request_id", request_id}, {"artifact_id", 5}})));
    EXPECT_EQ(done["state"], "written") << done.dump();
    EXPECT_EQ(done["artifactId"], id);
    EXPECT_EQ(done["port"], kPort);
  }
  json script = finished(start_mcp(request(id, {{"request_id", kSession}, {"mode", nullptr}, {"soc", nullptr}})));
  EXPECT_EQ(script["mode"], "script");
  EXPECT_EQ(script["state"], "written") << script.dump();
}

TEST_F(McpStart, WithoutAPortTheSingleRecommendedOneIsTaken) {
  service();
  std::string id = project();
  json record = start_mcp(request(id, {{"port", nullptr}}));
  EXPECT_EQ(record["port"], kPort);
  finished(record);

  // Two recommended ports, or none: no single suggestion.
  for (auto entries : {std::vector<json>{entry(), {{"port_name", "/dev/cu.wchusbserial2230"}, {"vid", "1a86"},
                                                   {"pid", "55d3"}}},
                       std::vector<json>{{{"port_name", kPort}, {"vid", "0403"}, {"pid", "6001"}}}}) {
    tool(json::object(), entries);
    EXPECT_EQ(error(request(id, {{"request_id", kSession}, {"port", nullptr}})),
              "没有唯一的推荐串口。请连接设备或调用 list_flash_ports 后明确指定串口。");
  }
}

TEST_F(McpStart, ARepeatedRequestIdReturnsItsJobOrFails) {
  service();
  std::string id = project();
  json first = finished(start_mcp(request(id)));
  std::size_t flashed = flashes();
  EXPECT_EQ(start_mcp(request(id))["jobId"], first["jobId"]);
  // The port is compared only when one is given.
  EXPECT_EQ(start_mcp(request(id, {{"port", nullptr}}))["jobId"], first["jobId"]);
  EXPECT_EQ(flashes(), flashed);
  for (json extra : {json{{"mode", "script"}}, json{{"port", "/dev/cu.other"}},
                     json{{"project_id", std::string(32, 'e')}}}) {
    EXPECT_EQ(error(request(id, extra)), "烧录请求与此前参数不一致。") << extra.dump();
  }
}

TEST_F(McpStart, AVerifiedDeviceHandsOnItsRecoveryValue) {
  service();
  std::string id = project({{"main.lua", "print(1)"}}, "vyx6207");
  const json board = "vyx6207";
  // Script mode on a device running the installed firmware: the job writes
  // that image, and a written job keeps its recovery value.
  const json port_identity = identity();
  json body = request(id, {{"mode", "script"}, {"soc", nullptr}, {"verify_device", true},
                           {"recovery_session", kSession}, {"port_identity", port_identity}});
  json done = finished(start_mcp(body));
  ASSERT_EQ(done["state"], "written") << done.dump();
  {
    auto s = service_->state.lock();
    ASSERT_TRUE(s->recovery);
    EXPECT_EQ(s->recovery->value, json({kSession, port_identity, {"source", board}}));
  }
  // A session that is no UUID is ignored: no recovery value.
  body["request_id"] = "0b6f4f7e-7d0a-4a8e-9a51-3c2b1d0e9f20";
  body["recovery_session"] = "abc";
  ASSERT_EQ(finished(start_mcp(body))["state"], "written");
  EXPECT_FALSE(service_->state.lock()->recovery);
}

}  // namespace
