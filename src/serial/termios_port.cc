// serial::open on Linux: termios2 so that any baud rate can be set
// (BOTHER), not only the Bnnn constants. <asm/termbits.h> clashes with
// <termios.h>, so this file speaks ioctl only (tcdrain is TCSBRK with a
// non-zero argument).
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"
#include "serial/port.h"

namespace serial {
namespace {

constexpr char kHungUp[] = "串口已断开。";
// A line without flow control always drains at its rate, so a write that
// cannot proceed for this long means the port is stuck, not busy.
constexpr std::chrono::milliseconds kWriteStall{5000};

int poll_once(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int n = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (n >= 0) return n == 0 ? 0 : entry.revents;
    if (errno != EINTR) common::throw_system("等待串口失败", errno);
  }
}

class TermiosPort final : public Port {
 public:
  TermiosPort(common::Fd fd, std::chrono::milliseconds read_timeout)
      : fd_(std::move(fd)), read_timeout_(read_timeout) {}

  std::size_t read(std::span<char> buffer) override {
    int revents = poll_once(fd_.get(), POLLIN, read_timeout_);
    if (revents == 0) return 0;
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Bytes that arrived before the hang-up still count.
      if (!(revents & POLLIN)) throw common::Error(kHungUp);
    }
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      // Readable yet nothing to read: the other end is gone.
      if (n == 0 || errno == EIO) throw common::Error(kHungUp);
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) common::throw_system("读取串口失败", errno);
    }
  }

  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EIO) throw common::Error(kHungUp);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) common::throw_system("写入串口失败", errno);
      int revents = poll_once(fd_.get(), POLLOUT, kWriteStall);
      if (revents == 0) throw common::Error("串口写入超时。");
      if (revents & (POLLHUP | POLLERR | POLLNVAL)) throw common::Error(kHungUp);
    }
  }

  void drain() override {
    while (::ioctl(fd_.get(), TCSBRK, 1) != 0) {
      if (errno == EIO) throw common::Error(kHungUp);
      if (errno != EINTR) common::throw_system("等待串口发送完成失败", errno);
    }
  }

  void set_dtr(bool active) override { set_line(TIOCM_DTR, active); }
  void set_rts(bool active) override { set_line(TIOCM_RTS, active); }

 private:
  void set_line(int line, bool active) {
    if (::ioctl(fd_.get(), active ? TIOCMBIS : TIOCMBIC, &line) == 0) return;
    // A pseudo-terminal has no modem lines; it is still a usable port.
    if (errno == ENOTTY || errno == EINVAL) return;
    common::throw_system("无法设置串口控制线", errno);
  }

  common::Fd fd_;  // open, non-blocking
  std::chrono::milliseconds read_timeout_;
};

void configure(int fd, std::uint32_t baud_rate) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) common::throw_system(errno);
  // Raw bytes both ways: no line editing, echo, signals or translation.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                        IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, receiver on, modem status ignored, no hardware flow control.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  // Reads are paced by poll(), never by the driver.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) common::throw_system(errno);
}

}  // namespace

std::unique_ptr<Port> open(const std::string& path, const Options& options) {
  try {
    common::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) common::throw_system(errno);
    if (::ioctl(fd.get(), TIOCEXCL) != 0) common::throw_system(errno);
    configure(fd.get(), options.baud_rate);
    auto port = std::make_unique<TermiosPort>(std::move(fd), options.read_timeout);
    port->set_dtr(options.dtr);
    return port;
  } catch (...) {
    throw common::Error::caused_by(fmt::format("无法打开串口 {}", path), std::current_exception());
  }
}

}  // namespace serial
