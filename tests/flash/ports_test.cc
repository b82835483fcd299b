/*
 * Checks how raw serial port entries become the sorted, classified list shown to the user, and how
 * that list becomes the summary document. The small parsers for USB ids and COM numbers, the sort
 * and the CH347 pairing are tested alone first, then together through the record builder. Records
 * take their baud rate and expected vendor from the built-in profiles, and a map of native USB
 * roles can override what an entry says about itself. The last test scans a real directory of
 * device nodes and needs root.
 */
#include "flash/ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "common/sha256.h"
#include "flash/profiles.h"

namespace {

using nlohmann::json;

flash::PortSettings builtin() { return flash::port_settings(flash::parse_builtin_profiles()); }

// Runs the whole record step with the built-in settings. Records come back sorted and filtered, so
// an index in the result need not match the index of the entry.
json records(const std::vector<json>& entries, const flash::NativeUsbRoles& roles = {}) {
  return flash::port_records(entries, builtin(), roles);
}

// The pointer leads into the given list, so the list must outlive it. It is null when no record
// has the name, which callers check before dereferencing.
const json* by_name(const json& list, std::string_view name) {
  for (const auto& r : list) {
    if (r["port_name"] == name) return &r;
  }
  return nullptr;
}

// Hashes the serialized JSON, so element order, letter case and the difference between null and an
// empty string all change the result.
std::string hash(const json& value) { return common::sha256_hex(common::dump(value)); }

TEST(PortSettings, ComeFromTheBuiltInProfiles) {
  auto s = builtin();
  EXPECT_EQ(s.baud_rate, 6000000);
  EXPECT_EQ(s.poll_interval, 1000);
  EXPECT_EQ(s.expected_vid, "1a86");
  EXPECT_EQ(s.friendly_names.size(), 2u);
  // Settings absent from the profiles come out as null instead of a made-up default.
  auto none = flash::port_settings(json::object());
  EXPECT_TRUE(none.baud_rate.is_null());
  EXPECT_TRUE(none.friendly_names.is_null());
}

// Text is read as hex and compared by value, so case, leading zeros and one plus sign do not
// matter, and repeated "0x" prefixes are tolerated. Prefix order does matter: "0x0X19d1" is
// accepted, "0X0x19d1" is not. A JSON integer is taken as it stands, 6609 being 0x19d1, but the
// float 6609.0 is refused.
TEST(UsbId, ReadsNumbersAndHexTextsInTheirSpellings) {
  struct Case {
    json value;
    bool matches;
  } cases[] = {
      {"19d1", true},   {"19D1", true},   {"0x19D1", true}, {"0x0x19D1", true}, {"0X19d1", true},
      {"0x0X19d1", true}, {"0X0x19d1", false}, {"+19d1", true}, {"0x+19d1", true}, {"00019d1", true},
      {6609, true},     {6609.0, false},  {-6609, false},   {"", false},        {"0X", false},
      {"0x", false},    {"+", false},     {"19d1 ", false}, {"1019d1", false},  {"g9d1", false},
      {"17d1", false},  {nullptr, false}, {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::usb_id(c.value, "19d1"), c.matches) << c.value.dump();
  EXPECT_TRUE(flash::usb_id("0001", "0001"));
  EXPECT_TRUE(flash::usb_id(1, "0001"));
  // The value is not cut to 16 bits: 0x10001 would otherwise pass for 0x0001.
  EXPECT_FALSE(flash::usb_id("10001", "0001"));
}

// Zero stands for no usable number. The prefix may be repeated or missing altogether, so "COMCOM7"
// and "7" both give 7, but it must be upper case and at the start. The largest value is
// 4294967295; one more overflows 32 bits and gives 0 instead of wrapping.
TEST(ComNumber, ReadsOnlyUpperCaseComPrefixesAndWholeDecimals) {
  struct Case {
    json name;
    std::uint32_t number;
  } cases[] = {
      {"COM3", 3},        {"COM12", 12},         {"COMCOM7", 7},  {"COM+7", 7},    {"COM+", 0},
      {"COM-5", 0},       {"COM 5", 0},          {"com5", 0},     {"xCOM5", 0},    {"/dev/cu.COM7", 0},
      {"COM99999999999", 0}, {"COM4294967295", 4294967295u}, {"COM4294967296", 0}, {"COM", 0},
      {"7", 7},           {nullptr, 0},          {5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::com_number(c.name), c.number) << c.name.dump();
}

// Only the boolean true counts as recommended, so the record holding the text "yes" sorts with the
// others. Names without a COM number count as 0, which puts them ahead of COM3 within the
// unrecommended group, and COM3 precedes COM12 because numbers are compared, not text.
TEST(SortPorts, RecommendedFirstThenComNumberThenJsonText) {
  json list = {
      {{"port_name", "COM12"}, {"recommended", true}},
      {{"port_name", "COM3"}, {"recommended", false}, {"tag", "a"}},
      {{"port_name", "COM3"}, {"recommended", true}},
      {{"port_name", "/dev/cu.b"}, {"recommended", "yes"}},
      {{"port_name", "/dev/cu.a"}},
      {{"recommended", false}},
      {{"port_name", "COM3"}, {"recommended", false}, {"tag", "b"}},
  };
  flash::sort_ports(list);
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(common::dump(r.value("port_name", json())) + r.value("tag", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"\"COM3\"", "\"COM12\"", "\"/dev/cu.a\"", "\"/dev/cu.b\"", "null",
                                             "\"COM3\"a", "\"COM3\"b"}));
  EXPECT_EQ(flash::recommended_ports(list), json({"COM3", "COM12"}));
  // A recommended record without a name still takes a place in the list, as null.
  EXPECT_EQ(flash::recommended_ports(json{{{"recommended", true}}}), json::array({nullptr}));
}

// The two halves share an eight-digit hex key, compared without regard to case, and end in d1 or
// d3. The result maps each port name to true for the d1 half and false for the d3 half; ports
// without a partner are absent from it.
TEST(Ch347Pairs, PairTheTwoHalvesOfOneAdapter) {
  auto pairs = [](std::vector<json> entries) { return flash::mac_ch347_pairs(entries); };
  const std::string d1 = "/dev/cu.wchusbserial5A7B0123d1", d3 = "/dev/cu.wchusbserial5a7b0123d3";
  auto both = pairs({{{"port_name", d1}, {"vid", "0x1A86"}, {"pid", "55dd"}}, {{"port_name", d3}, {"vid", "0x1A86"}}});
  EXPECT_EQ(both, (std::map<std::string, bool>{{d1, true}, {d3, false}}));
  // No vid at all, or vid as a number, still pairs (only a text vid is read).
  EXPECT_EQ(pairs({{{"port_name", d1}}, {{"port_name", d3}, {"vid", 6790}}}).size(), 2u);
  // A CH343 id on either half keeps both out.
  for (const char* pid : {"0X55D3", "55d3", "0x55D3"}) {
    EXPECT_TRUE(pairs({{{"port_name", d1}, {"pid", pid}}, {{"port_name", d3}}}).empty()) << pid;
  }
  // A doubled prefix is not recognised as the CH343 id here, so the pair survives, although usb_id
  // does accept doubled prefixes.
  EXPECT_EQ(pairs({{{"port_name", d1}, {"pid", "0x0x55d3"}}, {{"port_name", d3}}}).size(), 2u);
  // One half with another vendor's id as text is enough to prevent the pair.
  EXPECT_TRUE(pairs({{{"port_name", d1}, {"vid", "0403"}}, {{"port_name", d3}}}).empty());
  EXPECT_TRUE(pairs({{{"port_name", d1}}}).empty());
  EXPECT_TRUE(pairs({{{"port_name", d1}}, {{"port_name", "/dev/cu.wchusbserial5a7b0123d2"}}}).empty());
  EXPECT_TRUE(pairs({{{"port_name", "/dev/cu.wchusbserial5a7b012d1"}},
                     {{"port_name", "/dev/cu.wchusbserial5a7b012d3"}}}).empty());  // 7 hex digits
  // "d" is itself hex: the key takes as many digits as the rest allows.
  EXPECT_EQ(pairs({{{"port_name", "/dev/cu.wchusbserial0123456dd1"}},
                   {{"port_name", "/dev/cu.WCHUSBSERIAL0123456DD3"}}}).size(), 2u);
  // A later entry of the same slot replaces the earlier one.
  auto replaced = pairs({{{"port_name", d1}}, {{"port_name", "/dev/cu.wchusbserial5A7B0123D1"}}, {{"port_name", d3}}});
  EXPECT_EQ(replaced, (std::map<std::string, bool>{{"/dev/cu.wchusbserial5A7B0123D1", true}, {d3, false}}));
}

// A port is recommended for a CH343 id pair or a fitting product name, unless a text vendor id
// names another vendor. Numeric ids do not count: 6790 and 21971 equal 0x1a86 and 0x55d3, yet that
// port is not recommended. The display name drops one trailing upper-case "(COMn)", falls back to
// the port name if nothing remains, and gains a "CH343 · " prefix when the ids reveal the chip but
// the product text does not.
TEST(PortRecords, ClassifyNameAndIdentifyEachPort) {
  struct Case {
    json entry;
    bool recommended;
    std::string display;
  } cases[] = {
      {{{"port_name", "/dev/cu.wchusbserial1120"}, {"vid", "0x1A86"}, {"pid", "0x55D3"},
        {"product", "USB Single Serial (COM3)"}},
       true, "CH343 · USB Single Serial"},
      {{{"port_name", "/dev/cu.wchusbserial1130"}, {"vid", "1a86"}, {"product", "USB-Enhanced-SERIAL CH343 (COM7)"}},
       true, "USB-Enhanced-SERIAL CH343"},
      {{{"port_name", "/dev/cu.a1"}, {"product", "usb-hispeed-serial-a ch347f"}}, true, "usb-hispeed-serial-a ch347f"},
      {{{"port_name", "/dev/cu.a2"}, {"vid", "0403"}, {"product", "USB-Enhanced-SERIAL CH343"}},
       false, "USB-Enhanced-SERIAL CH343"},
      {{{"port_name", "/dev/cu.a3"}, {"vid", "1A86"}, {"product", "WCH CH347T UART-A bridge"}}, true,
       "WCH CH347T UART-A bridge"},
      {{{"port_name", "/dev/cu.a4"}, {"vid", "1a86"}, {"product", "CH347 UART-B"}}, false, "CH347 UART-B"},
      {{{"port_name", "/dev/cu.a5"}, {"vid", "0403"}, {"product", "CH343"}}, false, "CH343"},
      {{{"port_name", "/dev/cu.a6"}, {"vid", "1a86"}, {"pid", "55d3"}, {"product", "CH343 serial"}}, true,
       "CH343 serial"},
      {{{"port_name", "/dev/cu.a7"}, {"vid", 6790}, {"pid", 21971}}, false, "/dev/cu.a7"},
      {{{"port_name", "/dev/cu.a8"}, {"product", "  (COM12)  "}}, false, "/dev/cu.a8"},
      {{{"port_name", "/dev/cu.a9"}, {"product", "Adapter (com4) (COM5)"}}, false, "Adapter (com4)"},
  };
  std::vector<json> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  json list = records(entries);
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    // Looked up by name because the records are sorted and no longer follow the order of the
    // cases.
    const json* r = by_name(list, c.entry["port_name"].get<std::string>());
    ASSERT_NE(r, nullptr) << c.entry.dump();
    EXPECT_EQ((*r)["recommended"], c.recommended) << c.entry.dump();
    EXPECT_EQ((*r)["displayName"], c.display) << c.entry.dump();
    EXPECT_EQ((*r)["baudRate"], 6000000);
    EXPECT_EQ((*r)["deviceModelVerified"], false);
  }
}

// Eleven entries leave two records. Names outside the plain "/dev/cu." form, names that are not
// text, non-objects and the Bluetooth port are dropped without an error, so one bad entry cannot
// spoil the scan.
TEST(PortRecords, DropBadRepeatedAndBluetoothNamesAndKeepTheFirstOfARepeat) {
  json list = records({
      {{"port_name", "/dev/tty.usbserial"}},
      {{"port_name", "/dev/cu.with space"}},
      {{"port_name", "/dev/cu."}},
      {{"port_name", "/dev/cu.x/y"}},
      {{"port_name", 5}},
      {{"vid", "1a86"}},
      "not an object",
      {{"port_name", "/dev/cu.Bluetooth-Incoming-Port"}},
      {{"port_name", "/dev/cu.usbmodem1101"}, {"product", "first"}},
      {{"port_name", "/dev/cu.usbmodem1101"}, {"product", "second"}},
      {{"port_name", "/dev/cu.A_b.c-9"}},
  });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["port_name"], "/dev/cu.A_b.c-9");
  EXPECT_EQ(list[1]["displayName"], "first");
}

TEST(PortRecords, IdentityAndDeviceIdDerivation) {
  json bare = records({{{"port_name", "/dev/cu.usbmodem1101"}}})[0];
  // Absent ids and serial number enter the hash as null, and the last element is the display name,
  // here the port name itself.
  EXPECT_EQ(bare["identity"], hash(json::parse(R"(["/dev/cu.usbmodem1101",null,null,null,"/dev/cu.usbmodem1101"])")));
  EXPECT_EQ(bare["deviceId"], bare["identity"]);
  EXPECT_EQ(bare["displayName"], "/dev/cu.usbmodem1101");
  EXPECT_EQ(bare["recommended"], false);

  json entry = {{"port_name", "/dev/cu.wchusbserial1120"}, {"vid", "0x1A86"}, {"pid", "0x55D3"},
                {"serial_number", " 5A3C011120 "}, {"product", "USB Single Serial (COM3)"},
                {"interface_number", 2}, {"interfaceNumber", "1"}, {"extra", {1, 2}}};
  json r = records({entry})[0];
  // The identity uses the ids and serial number exactly as reported, blanks included, but the
  // cleaned display name without "(COM3)".
  EXPECT_EQ(r["identity"], hash({"/dev/cu.wchusbserial1120", "0x1A86", "0x55D3", " 5A3C011120 ", "USB Single Serial"}));
  // The device id leaves out the port name, so it does not depend on the path. It uses lower-case
  // ids, the trimmed serial number and the interface; the vendor id appears without "0x" while the
  // product id keeps it.
  EXPECT_EQ(r["deviceId"], hash({"usb", "1a86", "0x55d3", "5A3C011120", "1"}));
  // The serial number goes into the hashes but is not passed on in the record, while unknown
  // fields such as "extra" are.
  EXPECT_FALSE(r.contains("serial_number"));
  EXPECT_EQ(r["extra"], json({1, 2}));
  EXPECT_EQ(r["interface_number"], 2);

  // A blank serial number or no interface name: the device id is the identity.
  entry["serial_number"] = "  ";
  EXPECT_EQ(records({entry})[0]["deviceId"], records({entry})[0]["identity"]);
  entry["serial_number"] = "S1";
  // The entry still holds "interface_number", but that key does not feed the device id, so the
  // fallback to the identity applies. "interface" does serve as a substitute.
  entry.erase("interfaceNumber");
  EXPECT_EQ(records({entry})[0]["deviceId"], records({entry})[0]["identity"]);
  entry["interface"] = "0";
  EXPECT_EQ(records({entry})[0]["deviceId"], hash({"usb", "1a86", "0x55d3", "S1", "0"}));
}

// The d1 half comes first although it was given second, because it is recommended. The d3 half is
// not, and sorts by name among the ordinary ports, after usbmodem1.
TEST(PortRecords, Ch347PairNamesAndOrder) {
  json list = records({
      {{"port_name", "/dev/cu.wchusbserial5a7b0123d3"}, {"vid", "1a86"}, {"pid", "55dd"}},
      {{"port_name", "/dev/cu.wchusbserial5a7b0123d1"}, {"vid", "1a86"}, {"pid", "55dd"}},
      {{"port_name", "/dev/cu.usbmodem1"}},
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["port_name"], "/dev/cu.wchusbserial5a7b0123d1");
  EXPECT_EQ(list[0]["displayName"], "CH347F 主芯片端口");
  EXPECT_EQ(list[0]["recommended"], true);
  EXPECT_EQ(list[1]["port_name"], "/dev/cu.usbmodem1");
  EXPECT_EQ(list[2]["displayName"], "CH347F 第二串口");
  EXPECT_EQ(list[2]["recommended"], false);

  // A second half whose product reads like a friendly name stays unrecommended.
  json named = records({{{"port_name", "/dev/cu.wchusbserial5a7b0123d1"}},
                        {{"port_name", "/dev/cu.wchusbserial5a7b0123d3"}, {"product", "USB-Enhanced-SERIAL CH343"}}});
  EXPECT_EQ(by_name(named, "/dev/cu.wchusbserial5a7b0123d3")->at("recommended"), false);
}

// The map gives each port name a location and a role. All five ports share one location and
// therefore one device id, while the identity also hashes role and name and so differs per port.
// Only soc and boot are recommended, and an unknown role gets the general native USB label. The
// map wins over the entry: usbmodemD reports "x" but ends up as "ap".
TEST(PortRecords, NativeUsbRolesOverrideIdentityRoleAndName) {
  flash::NativeUsbRoles roles = {
      {"/dev/cu.usbmodemA", {"20-1.2", "soc"}},  {"/dev/cu.usbmodemB", {"20-1.2", "boot"}},
      {"/dev/cu.usbmodemC", {"20-1.2", "user"}}, {"/dev/cu.usbmodemD", {"20-1.2", "ap"}},
      {"/dev/cu.usbmodemE", {"20-1.2", "odd"}},
  };
  json list = records({{{"port_name", "/dev/cu.usbmodemA"}, {"vid", "19d1"}, {"pid", "0001"}},
                       {{"port_name", "/dev/cu.usbmodemB"}},
                       {{"port_name", "/dev/cu.usbmodemC"}},
                       {{"port_name", "/dev/cu.usbmodemD"}, {"nativeUsbRole", "x"}},
                       {{"port_name", "/dev/cu.usbmodemE"}},
                       {{"port_name", "/dev/cu.other"}, {"nativeUsbRole", "soc"}}},
                      roles);
  std::string location = common::sha256_hex("20-1.2");
  struct Expect {
    const char* name;
    const char* role;
    bool recommended;
    const char* display;
  } expected[] = {
      {"/dev/cu.usbmodemA", "soc", true, "原生 USB · SOC 日志／命令"},
      {"/dev/cu.usbmodemB", "boot", true, "原生 USB · BOOT 下载"},
      {"/dev/cu.usbmodemC", "user", false, "原生 USB · 用户串口"},
      {"/dev/cu.usbmodemD", "ap", false, "原生 USB · AP 日志"},
      {"/dev/cu.usbmodemE", "odd", false, "原生 USB"},
  };
  for (const auto& e : expected) {
    const json* r = by_name(list, e.name);
    ASSERT_NE(r, nullptr) << e.name;
    EXPECT_EQ((*r)["nativeUsbRole"], e.role);
    EXPECT_EQ((*r)["recommended"], e.recommended) << e.name;
    EXPECT_EQ((*r)["displayName"], e.display);
    EXPECT_EQ((*r)["baudRate"], 3000000);
    EXPECT_EQ((*r)["deviceId"], location);
    EXPECT_EQ((*r)["identity"], hash({location, e.role, e.name}));
  }
  // A role the tool reports passes through but does not make a native port.
  const json* other = by_name(list, "/dev/cu.other");
  EXPECT_EQ((*other)["nativeUsbRole"], "soc");
  EXPECT_EQ((*other)["baudRate"], 6000000);
}

// No recommended port gives "no_matching_port", and one is suggested outright. Two still count as
// ready, but the suggestion is null and the user has to select.
TEST(PortsDocument, StatesFollowTheNumberOfRecommendedPorts) {
  auto settings = builtin();
  json none = flash::ports_document(json::array(), settings, nullptr);
  EXPECT_EQ(none, json::parse(R"({"activeLogPort":null,"autoFlash":false,"baudRate":6000000,
      "driverState":"unknown","pollIntervalMs":1000,"ports":[],"recommendedPorts":[],
      "requiresSelection":false,"state":"no_matching_port","suggestedPort":null})"));

  json one = flash::ports_document(records({{{"port_name", "/dev/cu.x"}, {"vid", "1a86"}, {"pid", "55d3"}},
                                            {{"port_name", "/dev/cu.y"}}}),
                                   settings, "/dev/cu.y");
  EXPECT_EQ(one["state"], "ready");
  EXPECT_EQ(one["suggestedPort"], "/dev/cu.x");
  EXPECT_EQ(one["requiresSelection"], false);
  EXPECT_EQ(one["recommendedPorts"], json({"/dev/cu.x"}));
  // The active log port is passed through unchanged, even when it is not a recommended one.
  EXPECT_EQ(one["activeLogPort"], "/dev/cu.y");

  json two = flash::ports_document(records({{{"port_name", "/dev/cu.x"}, {"vid", "1a86"}, {"pid", "55d3"}},
                                            {{"port_name", "/dev/cu.w"}, {"vid", "1a86"}, {"pid", "55d3"}}}),
                                   settings, nullptr);
  EXPECT_EQ(two["state"], "ready");
  EXPECT_EQ(two["suggestedPort"], nullptr);
  EXPECT_EQ(two["requiresSelection"], true);
  EXPECT_EQ(two["recommendedPorts"], json({"/dev/cu.w", "/dev/cu.x"}));
}

TEST(ScanSerialDevices, ListsCharacterDevicesNamedCuDotButNotLinksToThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mknod";
  // The process id keeps the directories of simultaneous test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("flash-scan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Major 1, minor 3 is the null device on Linux, so the node is a real character device that does
  // no harm if opened.
  ASSERT_EQ(::mknod((dir / "cu.usbmodem1101").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "tty.usbmodem1101").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  // The link's target is a character device, so a scan that followed links would list it. The type
  // check has to look at the entry itself.
  std::filesystem::create_symlink("/dev/null", dir / "cu.link");
  std::filesystem::create_directory(dir / "cu.dir");
  { std::ofstream(dir / "cu.file") << "x"; }
  auto found = flash::scan_serial_devices(dir);
  // The result holds plain strings, so the directory can go before the checks.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(found, std::vector<std::string>{(dir / "cu.usbmodem1101").string()});
  // A directory that does not exist gives an empty list instead of an exception.
  EXPECT_TRUE(flash::scan_serial_devices(dir / "missing").empty());
}

}  // namespace
