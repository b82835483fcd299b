#include "wdx/flash_devices.h"

namespace wdx {
namespace {

struct HeldLock final : Devices::Held {
  explicit HeldLock(flash::SerialPortLock lock) : lock(std::move(lock)) {}
  flash::SerialPortLock lock;
};

}  // namespace

common::json FlashDevices::ports() { return flash_.ports(); }

std::unique_ptr<Devices::Held> FlashDevices::lock_serial_port(const std::string& port_name) {
  return std::make_unique<HeldLock>(flash_.lock_serial_port(port_name));
}

std::unique_ptr<serial::Port> FlashDevices::open(const std::string& port_name, std::uint32_t baud_rate,
                                                 std::chrono::milliseconds read_timeout) {
  serial::Options options;
  options.baud_rate = baud_rate;
  options.read_timeout = read_timeout;
  // Opening a terminal raises DTR; keeping it raised leaves the modem
  // lines as the open left them, so a screen wired to them is not reset.
  options.dtr = true;
  return serial::open(port_name, options);
}

common::json Wdx::dispatch(flash::Flash& flash, std::string_view action, const common::json& body) {
  FlashDevices devices(flash);
  return dispatch(devices, action, body);
}

}  // namespace wdx
