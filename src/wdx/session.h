// The serial-screen debugging session: at most one per service, on one
// serial port, exchanging WDX v1 frames with a screen (or with a host
// controller, in the screen role). A request connects, sends one frame,
// reads the frames that arrived after a cursor, or closes; the ticker
// drains the port between requests and ends a session nobody has used
// for a while.
//
// Thread-safety: `Wdx` may be used from any thread. `dispatch` holds the
// session mutex for the whole action (port listing, lock, write and the
// drain included); `tick` only tries it and never waits. A `Session` is
// only touched with that mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "serial/port.h"
#include "wdx/protocol.h"

namespace flash {
class Flash;
}

namespace wdx {

// What a session needs from the rest of the service; the service's own
// comes from the flashing service and serial::open (FlashDevices).
class Devices {
 public:
  // Something kept for as long as the session lives; destroying it
  // releases what it stands for.
  struct Held {
    virtual ~Held() = default;
  };

  virtual ~Devices() = default;
  // The ports document: {"ports": [records with "port_name" and "identity"]}.
  virtual common::json ports() = 0;
  // The serial-port lock of `port_name`; throws common::Error.
  virtual std::unique_ptr<Held> lock_serial_port(const std::string& port_name) = 0;
  // Opens the port 8N1 without flow control for exclusive use; throws
  // common::Error.
  virtual std::unique_ptr<serial::Port> open(const std::string& port_name, std::uint32_t baud_rate,
                                             std::chrono::milliseconds read_timeout) = 0;
};

struct Timing {
  std::chrono::milliseconds idle{15000};        // without requests, then the session ends
  std::chrono::milliseconds read_timeout{35};  // one read of an idle port
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t kFrameLogSize = 100;
inline constexpr char kSessionOpen[] = "已有 WDX 串口调试会话。";
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr int kReadsPerDrain = 8;

// One open session. Destroying it closes the port before the serial-port
// lock goes, so nobody else can open the port while this one still has it.
class Session {
 public:
  Session(std::string id, std::unique_ptr<Devices::Held> lock, std::unique_ptr<serial::Port> port,
          bool screen_role, std::chrono::steady_clock::time_point expiry);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Drains the port: up to kReadsPerDrain reads of kReadChunk bytes, then
  // records every complete frame received. Throws common::Error
  // "WDX 串口读取失败。" over the port's error.
  void read();

  // Appends a frame entry ("tx" or "rx"), keeping the last kFrameLogSize.
  void record(std::string_view direction, const Bytes& frame);

  // Writes one whole frame; throws common::Error "WDX 串口发送失败。"
  // over the port's error.
  void write(const Bytes& frame);

  // {"cursor", "rxBytes", "frames": entries with a sequence above `after`}.
  common::json frames_after(std::uint64_t after) const;

  const std::string& id() const { return id_; }
  bool screen_role() const { return screen_role_; }
  std::chrono::steady_clock::time_point expiry() const { return expiry_; }
  void renew(std::chrono::steady_clock::time_point expiry) { expiry_ = expiry; }

 private:
  std::string id_;                              // 32 lower-case hex digits
  std::unique_ptr<Devices::Held> lock_;         // declared before port_: released after it
  std::unique_ptr<serial::Port> port_;
  Bytes buffer_;                                // received bytes not yet a whole frame
  std::deque<common::json> log_;                // oldest first; at most kFrameLogSize
  std::chrono::steady_clock::time_point expiry_;
  std::uint64_t sequence_ = 0;                  // frames recorded; the newest entry's sequence
  std::uint64_t rx_bytes_ = 0;                  // every byte read in this session
  bool screen_role_;
};

// The session holder App keeps.
class Wdx {
 public:
  explicit Wdx(Timing timing = {}, Clock clock = std::chrono::steady_clock::now);
  Wdx(const Wdx&) = delete;
  Wdx& operator=(const Wdx&) = delete;

  // Runs `action` ("connect", "send", "read" or "close") with the request
  // `body`; returns the reply. Throws common::Error with the message the
  // user sees.
  common::json dispatch(Devices& devices, std::string_view action, const common::json& body);
  // The same with the service's ports, locks and serial ports (FlashDevices).
  common::json dispatch(flash::Flash& flash, std::string_view action, const common::json& body);

  // True while a session is open (one past its expiry is ended first).
  bool has_session();

  // From the ticker: drains an open session or ends an expired one; skips
  // at once when a request holds the session. Never throws.
  void tick();

 private:
  common::json connect(Devices& devices, const common::json& body);
  common::json send(Session& session, const common::json& body);
  common::json read(const common::json& body);

  const Timing timing_;
  const Clock clock_;
  std::mutex mutex_;
  std::optional<Session> session_;  // guarded by mutex_
};

// The baud rates a session may use.
bool is_wdx_baud_rate(std::uint64_t rate);

}  // namespace wdx
