// The termios port against a pseudo-terminal: the test holds the master
// side, the port under test opens the slave by path.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "serial/port.h"

namespace {

// Owns the master descriptor and closes it once; copying is forbidden because two owners would
// close the same descriptor.
class Pty {
 public:
  Pty() {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. The slave
    // can be opened only after grantpt and unlockpt.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
    path_ = ::ptsname(master_);
  }
  ~Pty() { close_master(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // Setting -1 makes a second call harmless, so a test may hang up early and the destructor can
  // still run.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // On Linux the master answers with the settings of the slave, and termios2 holds speeds as plain
  // numbers.
  termios2 slave_settings() const {
    termios2 tio{};
    EXPECT_EQ(::ioctl(master_, TCGETS2, &tio), 0);
    return tio;
  }

  // Everything the master receives until `count` bytes came or 5 s passed.
  std::string receive(std::size_t count) const {
    std::string got;
    while (got.size() < count) {
      pollfd in{master_, POLLIN, 0};
      // Each wait has its own 5 s, so a slow but steady transfer is not cut off. A time-out
      // returns what came so far, and the comparison in the test then fails.
      if (::poll(&in, 1, 5000) <= 0) break;
      char buffer[4096];
      auto n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  std::string path_;
};

std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(TermiosPort, SetsAnyBaudRateRawEightNOne) {
  // 6000000 and 250000 have no standard speed constant on Linux, so they work only when the rate
  // is set as a number.
  for (std::uint32_t rate : {115200u, 6000000u, 250000u}) {
    Pty pty;
    auto port = serial::open(pty.path(), {.baud_rate = rate});
    auto tio = pty.slave_settings();
    EXPECT_EQ(tio.c_ospeed, rate);
    EXPECT_EQ(tio.c_ispeed, rate);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  }
}

TEST(TermiosPort, OpensForExclusiveUse) {
  Pty pty;
  auto port = serial::open(pty.path(), {});
  // Root may open an exclusive terminal anyway, so ask the flag itself.
  int probe = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // An unprivileged open is refused with EBUSY, which already proves the point, and there is no
  // descriptor left to query.
  if (probe < 0) {
    EXPECT_EQ(errno, EBUSY);
    return;
  }
  int exclusive = 0;
  EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0);
  ::close(probe);
}

TEST(TermiosPort, PassesEveryByteValueUnchangedBothWays) {
  Pty pty;
  auto port = serial::open(pty.path(), {.baud_rate = 6000000});
  // The tail repeats bytes a terminal in its default mode acts on: line ends, interrupt (03), flow
  // control (11 and 13) and end of file or suspend (1a).
  const std::string bytes = all_byte_values() + "\r\n\x03\x11\x13\x1a";
  port->write(bytes);
  port->drain();
  EXPECT_EQ(pty.receive(bytes.size()), bytes);

  ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string got;
  std::array<char, 2048> buffer;
  while (got.size() < bytes.size()) {
    auto n = port->read(buffer);
    // A read may bring only part of the data, hence the loop; zero means a time-out, and stopping
    // there prevents an endless loop.
    ASSERT_GT(n, 0u);
    got.append(buffer.data(), n);
  }
  EXPECT_EQ(got, bytes);
}

TEST(TermiosPort, WritesMoreThanTheDriverTakesAtOnce) {
  Pty pty;
  auto port = serial::open(pty.path(), {});
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes += all_byte_values();  // 256 KiB, far above the pty buffer
  std::string got;
  // The reader must run beside the write, which would otherwise wait for room in a full buffer.
  // got belongs to the thread until the join.
  std::thread reader([&] { got = pty.receive(bytes.size()); });
  port->write(bytes);
  reader.join();
  EXPECT_EQ(got, bytes);
}

TEST(TermiosPort, QuietLineReadsNothingAfterTheTimeOut) {
  Pty pty;
  auto port = serial::open(pty.path(), {.read_timeout = std::chrono::milliseconds(20)});
  std::array<char, 64> buffer;
  EXPECT_EQ(port->read(buffer), 0u);
}

TEST(TermiosPort, HangUpIsAnErrorNotAnEmptyRead) {
  Pty pty;
  // An empty read is how a quiet line shows itself, so a lost device has to be told apart by an
  // exception.
  auto port = serial::open(pty.path(), {.read_timeout = std::chrono::milliseconds(2000)});
  pty.close_master();
  std::array<char, 64> buffer;
  try {
    port->read(buffer);
    FAIL() << "read after hang-up returned";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "串口已断开。");
  }
  EXPECT_THROW(port->write("x"), common::Error);
}

TEST(TermiosPort, ControlLinesOnAPortWithoutModemLinesAreAccepted) {
  Pty pty;
  // A pseudo-terminal has no DTR or RTS line, so neither the open nor the setters may treat that
  // as fatal.
  auto port = serial::open(pty.path(), {.dtr = true});
  EXPECT_NO_THROW(port->set_rts(false));
  EXPECT_NO_THROW(port->set_dtr(false));
}

TEST(TermiosPort, MissingDeviceNamesThePath) {
  try {
    serial::open("/dev/cu.no-such-port", {});
    FAIL() << "opened a missing port";
  } catch (const common::Error& e) {
    // The message holds the path only; the underlying reason is kept apart in causes().
    EXPECT_EQ(e.message(), "无法打开串口 /dev/cu.no-such-port");
    ASSERT_FALSE(e.causes().empty());
  }
}

}  // namespace
