/*
 * Runs the single debugging session. `dispatch` takes the mutex and drops an expired session, then
 * either connects or checks the session id and renews the expiry before acting. Received bytes
 * collect in a buffer, whole frames move from there into a bounded log, and replies hand out the
 * entries after the client's cursor. Requests and `tick` share the same drain, and a failed drain
 * ends the session, which gives up both port and lock.
 */
#include "wdx/session.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/error.h"
#include "common/random.h"
#include "wdx/hex.h"

namespace wdx {
namespace {

using common::json;

constexpr std::uint32_t kDefaultBaud = 115200;
constexpr std::array<std::uint32_t, 10> kBaudRates{2400,  4800,   9600,   19200,  38400,
                                                   57600, 115200, 230400, 460800, 921600};
constexpr char kEnded[] = "WDX 会话已结束，请重新连接。";

// Which commands a session may send: the screen's own in the screen
// role, the host's otherwise.
bool may_send(bool screen_role, unsigned char command) {
  if (screen_role) return command == 0xF0 || (command >= 0xA0 && command <= 0xA3);
  return (command >= 0x80 && command <= 0x86) || command == 0x8F;
}

std::uint32_t baud_rate(const json& value) {
  auto rate = common::non_negative_integer(value);
  if (!rate) return kDefaultBaud;
  // Tested at full width before the cast, so 4294976896 is refused and cannot wrap around to 9600.
  if (!is_wdx_baud_rate(*rate)) throw common::Error("波特率不在 WDX v1 列表中。");
  return static_cast<std::uint32_t>(*rate);
}

// The listed record of `port` whose identity is the request's (a missing
// member counts as null on both sides).
bool port_listed(const json& ports, const std::string& port, const json& identity) {
  const json& records = common::arg(ports, "ports");
  if (!records.is_array()) return false;
  for (const auto& record : records) {
    // The name alone is not enough: another device may have taken the same port name since the
    // client saw the list.
    if (common::text(common::arg(record, "port_name")) == port && common::arg(record, "identity") == identity) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_wdx_baud_rate(std::uint64_t rate) {
  for (auto known : kBaudRates) {
    if (rate == known) return true;
  }
  return false;
}

// ---------------------------------------------------------------- Session

Session::Session(std::string id, std::unique_ptr<Devices::Held> lock, std::unique_ptr<serial::Port> port,
                 bool screen_role, std::chrono::steady_clock::time_point expiry)
    : id_(std::move(id)), lock_(std::move(lock)), port_(std::move(port)), expiry_(expiry), screen_role_(screen_role) {}

void Session::read() {
  std::array<char, kReadChunk> chunk;
  try {
    // The bound keeps a port that never falls silent from holding the mutex without end; at most
    // 8192 bytes are taken, and the rest waits for the next drain.
    for (int i = 0; i < kReadsPerDrain; ++i) {
      std::size_t n = port_->read(chunk);
      if (n == 0) break;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      rx_bytes_ += n;
    }
  } catch (...) {
    throw common::Error::caused_by("WDX 串口读取失败。", std::current_exception());
  }
  for (const auto& frame : protocol::take_frames(buffer_)) record("rx", frame);
}

void Session::record(std::string_view direction, const Bytes& frame) {
  // Numbers keep rising when old entries are dropped, so cursors stay valid and a client that fell
  // behind sees a gap.
  ++sequence_;
  if (log_.size() >= kFrameLogSize) log_.pop_front();
  // The payload lies between the 6 bytes up to CMD and the 2 CRC bytes. `frame` must already have
  // passed the frame checks, which guarantee at least 8 bytes; otherwise the subtraction would
  // wrap.
  auto payload = std::span(frame).subspan(6, frame.size() - 8);
  log_.push_back({{"sequence", sequence_},
                  {"direction", direction},
                  {"version", frame[2]},
                  {"command", frame[5]},
                  {"payload", hex(payload)},
                  {"hex", hex(frame)}});
}

void Session::write(const Bytes& frame) {
  try {
    port_->write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  } catch (...) {
    throw common::Error::caused_by("WDX 串口发送失败。", std::current_exception());
  }
}

json Session::frames_after(std::uint64_t after) const {
  json frames = json::array();
  for (const auto& entry : log_) {
    if (entry["sequence"].get<std::uint64_t>() > after) frames.push_back(entry);
  }
  // The cursor is the newest sequence even when no frame is returned, so the client can pass it
  // back as `after`.
  return {{"cursor", sequence_}, {"rxBytes", rx_bytes_}, {"frames", std::move(frames)}};
}

// ---------------------------------------------------------------- Wdx

Wdx::Wdx(Timing timing, Clock clock) : timing_(timing), clock_(std::move(clock)) {}

json Wdx::dispatch(Devices& devices, std::string_view action, const json& body) {
  std::lock_guard lock(mutex_);
  // Done before the action is looked at, so an expired session does not block a new connect, and a
  // late request with its id gets kEnded.
  if (session_ && clock_() >= session_->expiry()) session_.reset();
  if (action == "connect") return connect(devices, body);

  auto id = common::text(common::arg(body, "session"));
  if (!session_ || id != session_->id()) throw common::Error(kEnded);
  if (action == "close") {
    session_.reset();
    return {{"closed", true}};
  }
  // Renewed before the action runs, so even a send that is then refused buys another idle period.
  session_->renew(clock_() + timing_.idle);
  if (action == "send") return send(*session_, body);
  if (action == "read") return read(body);
  throw common::Error("未知 WDX 串口操作。");
}

json Wdx::connect(Devices& devices, const json& body) {
  bool screen_role = common::arg(body, "role") == "screen";
  if (session_) throw common::Error(kSessionOpen);
  auto port = common::text(common::arg(body, "port"));
  if (!port) throw common::Error("请选择串口。");
  if (!port_listed(devices.ports(), *port, common::arg(body, "portIdentity"))) {
    throw common::Error("串口已断开或设备已变化。");
  }
  std::uint32_t baud = baud_rate(common::arg(body, "baudRate"));
  // The lock comes before the open. If opening fails, `held` is destroyed as the error leaves, and
  // no session is created.
  auto held = devices.lock_serial_port(*port);
  std::unique_ptr<serial::Port> opened;
  try {
    opened = devices.open(*port, baud, timing_.read_timeout);
  } catch (...) {
    throw common::Error::caused_by(fmt::format("无法打开 WDX 串口 {}，请检查端口连接及占用状态。", *port),
                                   std::current_exception());
  }
  session_.emplace(common::uuid_v4_plain(), std::move(held), std::move(opened), screen_role,
                   clock_() + timing_.idle);
  return {{"session", session_->id()}};
}

json Wdx::send(Session& session, const json& body) {
  auto text = common::text(common::arg(body, "hex"));
  if (!text) throw common::Error("请提供 WDX HEX 报文。");
  Bytes frame = decode(*text);
  // Both checks come before the write, so a refused frame reaches neither the port nor the log.
  // They also make frame[5] a valid index.
  if (!protocol::is_valid_v1(frame)) throw common::Error("只接受长度、版本和 CRC 正确的单条 WDX v1 帧。");
  if (!may_send(session.screen_role(), frame[5])) throw common::Error("报文方向与当前联调角色不符。");
  session.write(frame);
  // Logged only once the write succeeded, and before the drain, so the sent frame stands ahead of
  // answers read by this same request.
  session.record("tx", frame);
  return read(body);
}

json Wdx::read(const json& body) {
  try {
    session_->read();
  } catch (...) {
    session_.reset();
    throw;
  }
  auto after = common::non_negative_integer(common::arg(body, "after"));
  // Sequences start at 1, so a request without a usable cursor gets the whole log.
  return session_->frames_after(after.value_or(0));
}

bool Wdx::has_session() {
  std::lock_guard lock(mutex_);
  if (session_ && clock_() >= session_->expiry()) session_.reset();
  return session_.has_value();
}

void Wdx::tick() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // Ownership is tested first, because `session_` may be read only with the mutex held.
  if (!lock.owns_lock() || !session_) return;
  try {
    if (clock_() >= session_->expiry()) {
      session_.reset();
    } else {
      // Does not renew the expiry: incoming data alone cannot keep a session alive, only requests
      // can.
      session_->read();
    }
  } catch (...) {
    // A port that fails to drain is gone; its session ends with it.
    session_.reset();
  }
}

}  // namespace wdx
