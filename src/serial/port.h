// A serial line to a device, as protocol code sees it: timed reads, whole
// writes, a drain and the two control lines. `serial::open` gives the real
// thing on a terminal device (a USB serial adapter or a pseudo-terminal);
// tests put an in-memory twin behind the same interface.
//
// A port has one user at a time; it is not safe to call from several
// threads at once. Closing is dropping it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace serial {

class Port {
 public:
  virtual ~Port() = default;

  // Waits up to the port's read time-out for bytes and reads what has
  // arrived into `buffer`. Returns 0 when nothing arrived in time. A
  // hang-up (the device went away) or any other failure throws
  // common::Error; it is never reported as an empty read.
  virtual std::size_t read(std::span<char> buffer) = 0;

  // Hands all of `bytes` to the port, however many calls that takes.
  // Throws common::Error on failure or hang-up.
  virtual void write(std::string_view bytes) = 0;

  // Waits until everything written has left the port.
  virtual void drain() = 0;

  // Drives the control line active (true) or inactive (false). A port
  // without modem lines (a pseudo-terminal) accepts this and does nothing.
  virtual void set_dtr(bool active) = 0;
  virtual void set_rts(bool active) = 0;
};

struct Options {
  // Any rate the driver accepts, not only the standard ones (6,000,000 is
  // common for USB bridges).
  std::uint32_t baud_rate = 115200;
  // How long `read` waits before reporting that nothing arrived.
  std::chrono::milliseconds read_timeout{100};
  // The level DTR is driven to as the port opens.
  bool dtr = false;
};

// Opens the terminal device at `path` for exclusive use: raw 8 data bits,
// no parity, one stop bit, no flow control, `options.baud_rate`, DTR set as
// `options.dtr` says. Throws common::Error "无法打开串口 {path}" over the
// system's reason.
std::unique_ptr<Port> open(const std::string& path, const Options& options);

}  // namespace serial
