// The service's port listing over the stand-in tool and the /dev scan,
// and the port look-ups built on it.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "common/error.h"
#include "common/sha256.h"
#include "service_fixture.h"

namespace {

using flash_test::ServiceTest;
using nlohmann::json;

using flash_test::error_of;

// Returns a pointer into the document, or null when the name is not listed. It is valid only as
// long as that document lives and is not reassigned.
const json* listed_port(const json& document, std::string_view name) {
  for (const auto& r : document["ports"]) {
    if (r["port_name"] == name) return &r;
  }
  return nullptr;
}

// The plain port is given first but must come out second, behind the recognised adapter, which is
// also the suggested one. The /dev/tty entry is dropped. One listing may run the tool only once,
// with exactly these arguments.
TEST_F(ServiceTest, PortsListsTheToolsEntriesClassifiedAndSorted) {
  list_only({{{"port_name", "/dev/cu.usbmodem1"}},
             {{"port_name", "/dev/cu.wchusbserial1120"}, {"vid", "1a86"}, {"pid", "55d3"},
              {"serial_number", "5A3C011120"}, {"product", "USB-Enhanced-SERIAL CH343"}, {"interface", "0"}},
             {{"port_name", "/dev/tty.skip"}}});
  json document = service().ports();
  EXPECT_EQ(document["state"], "ready");
  EXPECT_EQ(document["suggestedPort"], "/dev/cu.wchusbserial1120");
  ASSERT_EQ(document["ports"].size(), 2u);
  EXPECT_EQ(document["ports"][0]["displayName"], "USB-Enhanced-SERIAL CH343");
  EXPECT_EQ(document["ports"][1]["port_name"], "/dev/cu.usbmodem1");
  EXPECT_EQ(document["activeLogPort"], nullptr);
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"--format", "json", "serial", "list"}}));
}

TEST_F(ServiceTest, AToolFailureFailsTheListingOnlyWhenNothingWasFound) {
  // The fixture's device directory is empty, so the scan has nothing to offer and the tool's error
  // must surface. Later list_only calls rewrite the description, which the next tool run reads, so
  // the same service can be kept.
  list_only({}, {{"serial list", {{"error", "USB 枚举失败"}}}});
  auto& flash = service();
  EXPECT_EQ(error_of([&] { flash.ports(); }), "设备工具执行失败（exit status: 1） · USB 枚举失败");

  // The tool succeeds, but its data is an object instead of a list of ports. That counts as an
  // error, unlike the empty list below, which gives a normal document with its own state.
  list_only({}, {{"serial list", {{"output", {{{"status", "ok"}, {"data", {{"x", 1}}}}}}}}});
  EXPECT_EQ(error_of([&] { flash.ports(); }), "串口枚举返回无效结果。");

  list_only({});
  json empty = flash.ports();
  EXPECT_EQ(empty["ports"], json::array());
  EXPECT_EQ(empty["state"], "no_matching_port");
}

TEST_F(ServiceTest, AFailingToolFallsBackOnTheSerialDevicesInDev) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node in /dev";
  std::string name = "/dev/cu.flashtest" + std::to_string(::getpid());
  std::string link = "/dev/cu.flashlink" + std::to_string(::getpid());
  // Device numbers 1 and 3 are those of /dev/null on Linux: a real character device that is
  // harmless to open. The symlink leads to the same device, so its absence from the listing is due
  // to its being a link.
  ASSERT_EQ(::mknod(name.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  // A failed ASSERT returns from the test at once, so the removal of both names from the real /dev
  // hangs on a destructor.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } cleanup{name, link};

  list_only({}, {{"serial list", {{"error", "USB 枚举失败"}}}});
  // Must come before service(), which otherwise points the scan at the fixture's empty directory.
  real_dev_ = true;
  json document = service().ports();
  const json* port = listed_port(document, name);
  ASSERT_NE(port, nullptr) << document.dump();
  EXPECT_EQ((*port)["displayName"], name);
  EXPECT_EQ((*port)["recommended"], false);
  // A scanned device has only its path, so the identity is the hash of an array with the name at
  // both ends and nulls between. A change to that layout would change the identities clients hold.
  EXPECT_EQ((*port)["identity"], common::sha256_hex(json({name, nullptr, nullptr, nullptr, name}).dump()));
  EXPECT_EQ((*port)["deviceId"], (*port)["identity"]);
  EXPECT_EQ(listed_port(document, link), nullptr);

  // The tool's own entry for the same path wins over the scan's.
  list_only({{{"port_name", name}, {"product", "Bridge"}}});
  // Assigning the document invalidates the earlier port pointer, so the entry is looked up afresh.
  document = service_->ports();
  EXPECT_EQ((*listed_port(document, name))["displayName"], "Bridge");
}

TEST_F(ServiceTest, ActiveLogPortIsTheLiveSessionsPort) {
  list_only({{{"port_name", "/dev/cu.a"}}, {{"port_name", "/dev/cu.b"}}});
  auto& flash = service();
  json document = flash.ports();
  json identity = (*listed_port(document, "/dev/cu.b"))["identity"];
  // The session stores the port's identity, not its name; ports() has to map it back to /dev/cu.b.
  // The lock s ends with the lambda, before the listing reads the state.
  auto session = [&](std::chrono::seconds lease, bool running) {
    auto s = flash.state.lock();
    s->session = flash::Session{"0123456789abcdef0123456789abcdef", std::chrono::steady_clock::now() + lease,
                                identity, {{"running", running}}};
  };
  session(std::chrono::seconds(15), true);
  EXPECT_EQ(flash.ports()["activeLogPort"], "/dev/cu.b");
  session(std::chrono::seconds(15), false);
  EXPECT_EQ(flash.ports()["activeLogPort"], nullptr);
  // Still marked running, but its lease ended a second ago, so it no longer counts as live.
  session(std::chrono::seconds(-1), true);
  EXPECT_EQ(flash.ports()["activeLogPort"], nullptr);
}

// The name alone is not enough: a request without portIdentity is refused like one whose device
// changed. Here the serial number goes from "1" to "2" on the same name, which makes the old
// identity stale.
TEST_F(ServiceTest, PortFindsTheNamedPortOnlyWithItsIdentity) {
  list_only({{{"port_name", "/dev/cu.a"}, {"serial_number", "1"}}});
  auto& flash = service();
  json record = flash.ports()["ports"][0];
  EXPECT_EQ(flash.port({{"port", "/dev/cu.a"}, {"portIdentity", record["identity"]}}), record);
  EXPECT_EQ(error_of([&] { flash.port({{"port", "/dev/cu.a"}}); }), "所选串口已断开或设备已变化，请刷新端口。");
  // Another device on the same name: another identity.
  list_only({{{"port_name", "/dev/cu.a"}, {"serial_number", "2"}}});
  EXPECT_EQ(error_of([&] { flash.port({{"port", "/dev/cu.a"}, {"portIdentity", record["identity"]}}); }),
            "所选串口已断开或设备已变化，请刷新端口。");
}

// Native-USB devices: the role table comes from the test.
class NativeUsbTest : public ServiceTest {
 protected:
  // The table is captured by value, because the parameter is gone by the time the service asks for
  // the roles. Calling this again replaces service_, so references from an earlier call must not
  // be used afterwards.
  flash::Flash& native(flash::NativeUsbRoles roles) {
    flash::Options options;
    options.native_roles = [roles] { return roles; };
    return service(std::move(options));
  }
  static json entry(const char* name) { return {{"port_name", name}, {"vid", "19d1"}, {"pid", "0001"}}; }
};

TEST_F(NativeUsbTest, BootPortOfTheSameDeviceIsFoundAndCheckedAgainstTheTool) {
  list_only({entry("/dev/cu.soc"), entry("/dev/cu.boot"), {{"port_name", "/dev/cu.other"}}},
            {{"device boot", {{"output", {{{"status", "ok"}, {"data", nullptr}}}}}}});
  auto& flash = native({{"/dev/cu.soc", {"1-2", "soc"}}, {"/dev/cu.boot", {"1-2", "boot"}}});
  // The listing is a temporary that lives to the end of this statement, which is long enough for
  // the pointer into it.
  json soc = flash.port({{"port", "/dev/cu.soc"}, {"portIdentity", (*listed_port(flash.ports(), "/dev/cu.soc"))["identity"]}});
  // The tool lists two native interfaces, so the BOOT port is not unique to it.
  EXPECT_EQ(error_of([&] { flash.native_boot_port(soc); }),
            "烧录工具未唯一识别所选 BOOT 口，请检查 USB 下载驱动或断开其他 EC7xx 设备。");
  // Searched rather than compared as a whole, since listing runs are recorded among the calls too.
  // The boot command was sent before the uniqueness check failed.
  auto args = calls();
  EXPECT_NE(std::find(args.begin(), args.end(),
                      std::vector<std::string>{"--format", "json", "device", "boot", "--chip", "ec718", "--port",
                                               "/dev/cu.soc"}),
            args.end());

  // Once the SoC interface has gone (the device is in BOOT), it is.
  list_only({entry("/dev/cu.boot"), {{"port_name", "/dev/cu.soc"}}});
  // The SoC name is now listed without vendor and product ids, so it no longer counts as native
  // and one native entry is left.
  json boot = (*listed_port(flash.ports(), "/dev/cu.boot"));
  EXPECT_EQ(flash.native_boot_port(boot), "/dev/cu.boot");
}

// Three separate refusals: a native device at another USB location ("3-4"), two BOOT ports at the
// same location, and no BOOT port appearing in time. The last waits out the fixture's
// boot_port_wait of 100 ms.
TEST_F(NativeUsbTest, BootPortFailures) {
  list_only({entry("/dev/cu.boot"), entry("/dev/cu.boot2"), entry("/dev/cu.far")});
  auto& flash = native({{"/dev/cu.boot", {"1-2", "boot"}}, {"/dev/cu.boot2", {"1-2", "boot"}},
                        {"/dev/cu.far", {"3-4", "user"}}});
  json boot = (*listed_port(flash.ports(), "/dev/cu.boot"));
  EXPECT_EQ(error_of([&] { flash.native_boot_port(boot); }),
            "当前烧录工具进入 BOOT 时会扫描整个 USB 总线，请先断开其他 EC7xx 设备。");

  list_only({entry("/dev/cu.boot"), entry("/dev/cu.boot2")});
  EXPECT_EQ(error_of([&] { flash.native_boot_port(boot); }), "同一 USB 位置出现多个 BOOT 口，请重新连接。");

  // Built by hand with a device id that matches no port. Nothing is listed either, so the look-up
  // can only run into its time limit.
  json ap = {{"port_name", "/dev/cu.ap"}, {"deviceId", "elsewhere"}, {"nativeUsbRole", "ap"}};
  list_only({});
  EXPECT_EQ(error_of([&] { flash.native_boot_port(ap); }), "等待所选 USB 位置的 BOOT 口超时，请核对连接。");
}

// The flag chooses the interface: true asks for the user port, false for the SoC port of the same
// USB location. A location lacking the wanted interface gives an empty result, whereas two
// candidates are an error.
TEST_F(NativeUsbTest, ResourcePortIsTheUserOrSocInterfaceOfTheSameDevice) {
  list_only({entry("/dev/cu.soc"), entry("/dev/cu.user"), entry("/dev/cu.user2")});
  auto& flash = native({{"/dev/cu.soc", {"1-2", "soc"}}, {"/dev/cu.user", {"1-2", "user"}},
                        {"/dev/cu.user2", {"5-6", "user"}}});
  json soc = (*listed_port(flash.ports(), "/dev/cu.soc"));
  EXPECT_EQ((*flash.native_resource_port(soc, true))["port_name"], "/dev/cu.user");
  EXPECT_EQ((*flash.native_resource_port(soc, false))["port_name"], "/dev/cu.soc");
  json far = (*listed_port(flash.ports(), "/dev/cu.user2"));
  EXPECT_FALSE(flash.native_resource_port(far, false).has_value());

  // Both user ports now share location "1-2". The soc record from the first service still fits,
  // because its own location and role are unchanged.
  auto& twice = native({{"/dev/cu.soc", {"1-2", "soc"}}, {"/dev/cu.user", {"1-2", "user"}},
                        {"/dev/cu.user2", {"1-2", "user"}}});
  EXPECT_EQ(error_of([&] { twice.native_resource_port(soc, true); }), "同一 USB 位置出现多个资源传输端口。");
}

}  // namespace
