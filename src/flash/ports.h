// Serial port rules: which ports are listed, how each is classified,
// named and identified, the CH347F pairing, the order of the list and the
// ports document. Pure functions over JSON values (the listing itself,
// which runs the tool and reads /dev, is flash::Flash::ports).
//
// Port record: the tool's entry without "serial_number", plus
// "port_name", "displayName", "recommended", "baudRate", "identity",
// "deviceId", "deviceModelVerified" and, for native-USB interfaces,
// "nativeUsbRole".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace flash {

inline constexpr std::string_view kBluetoothPort = "/dev/cu.Bluetooth-Incoming-Port";
inline constexpr std::uint64_t kNativeUsbBaudRate = 3000000;

// Port-discovery settings read from the built-in flashing profiles. A
// missing setting is null: friendly names then match nothing, the vendor
// id equals no vendor id, the baud rate is copied as null.
struct PortSettings {
  nlohmann::json friendly_names;  // portDiscovery.friendlyNames
  nlohmann::json expected_vid;    // portDiscovery.expectedUsbVid
  nlohmann::json poll_interval;   // portDiscovery.pollIntervalMs, unchanged
  nlohmann::json baud_rate;       // downloadBaudRate of the default profile
};
PortSettings port_settings(const nlohmann::json& profiles);

// A native-USB interface: the USB location path of its device and its role
// ("boot", "user", "ap" or "soc").
struct NativeUsbInterface {
  std::string location;
  std::string role;
};
// Port name -> interface. Nothing on this platform tells these, so the
// service's table is empty; the rules still apply to any entry given.
using NativeUsbRoles = std::map<std::string, NativeUsbInterface, std::less<>>;

// Whether a JSON vid/pid value denotes the USB id `id` (4 hex digits): a
// non-negative integer equal to it, or a text that after removing every
// leading "0x" and then every leading "0X" reads as hex (optional "+",
// at most 0xFFFF) equal to it.
bool usb_id(const nlohmann::json& value, std::string_view id);

// The COM number of a port name for sorting: every leading "COM" removed,
// the rest an optional "+" and decimal digits to the end within 32 bits;
// 0 for anything else.
std::uint32_t com_number(const nlohmann::json& port_name);

// Sorts port records stably: recommended first, then by COM number, then
// by the JSON text of "port_name" byte by byte.
void sort_ports(nlohmann::json& records);

// The "port_name" values (null when absent) of the records whose
// "recommended" is true, in their order.
nlohmann::json recommended_ports(const nlohmann::json& records);

// The CH347F pairs among tool entries: the main-chip port -> true, its
// second serial port -> false. Ports named like a CH347F port
// (…wchusbserial<8+ hex>d1 / d3) of vendor 1a86 (or none) pair when both
// halves are present, unless the product id reads 55d3 (a CH343).
std::map<std::string, bool> mac_ch347_pairs(const std::vector<nlohmann::json>& entries);

// The port records of the tool's and the scan's entries, in list order:
// invalid names, repeated names and the Bluetooth port dropped,
// classified, named, identified and sorted.
nlohmann::json port_records(const std::vector<nlohmann::json>& entries, const PortSettings& settings,
                            const NativeUsbRoles& roles);

// The ports document around sorted records.
nlohmann::json ports_document(nlohmann::json records, const PortSettings& settings,
                              nlohmann::json active_log_port);

// The paths "<dir>/<name>" of the directory entries of `dir` whose name is
// valid UTF-8 and begins with "cu.", and which are character devices
// themselves (a link to one is not a serial port). Unreadable directories
// and entries are skipped.
std::vector<std::string> scan_serial_devices(const std::filesystem::path& dir);

}  // namespace flash
