// The session's view of the service: ports and serial-port locks from the
// flashing service, ports opened with serial::open. Holds a reference to
// the flashing service; used for one dispatch at a time.
#pragma once

#include "flash/flash.h"
#include "wdx/session.h"

namespace wdx {

class FlashDevices final : public Devices {
 public:
  explicit FlashDevices(flash::Flash& flash) : flash_(flash) {}

  common::json ports() override;
  std::unique_ptr<Held> lock_serial_port(const std::string& port_name) override;
  std::unique_ptr<serial::Port> open(const std::string& port_name, std::uint32_t baud_rate,
                                     std::chrono::milliseconds read_timeout) override;

 private:
  flash::Flash& flash_;
};

}  // namespace wdx
