// One file-transfer session with the file service a flashed project runs
// on its device, over the device's serial port: request/reply exchanges
// with retries, the authenticated handshake, free space, mounts, reboot,
// and the upload of the project's resource files (upload.cc). The wire
// format is docs/formats/device-files.md.
//
// A session is exclusively owned by one thread at a time (the flash job's
// worker, or the pool thread of a storage-space request); it holds no lock
// and calls the upload's progress callback on the calling thread between
// exchanges. Dropping it closes the port. The transfer credential is used
// only to compute the authentication proof: it is never stored, logged or
// put into a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "device_files/clock.h"
#include "device_files/frame.h"
#include "serial/port.h"

namespace device_files {

// Command numbers.
inline constexpr std::uint8_t kHello = 0;
inline constexpr std::uint8_t kOpen = 1;
inline constexpr std::uint8_t kClose = 2;
inline constexpr std::uint8_t kWrite = 3;
inline constexpr std::uint8_t kMakeDirectory = 6;
inline constexpr std::uint8_t kDelete = 8;
inline constexpr std::uint8_t kStat = 10;
inline constexpr std::uint8_t kAuthenticate = 11;
inline constexpr std::uint8_t kListMounts = 12;
inline constexpr std::uint8_t kText = 64;

// Data bytes per write request asked for in the hello, and the most used.
inline constexpr std::uint16_t kMaxChunkBytes = 476;
// Requests go out in slices of this size, each drained and followed by a
// pause, so that a device's receive buffer never overflows.
inline constexpr std::size_t kSliceBytes = 32;
inline constexpr std::chrono::microseconds kSliceGap{200};
inline constexpr std::size_t kReadBufferBytes = 2048;
inline constexpr int kAttempts = 3;
inline constexpr std::chrono::milliseconds kExchangeLimit{2000};
inline constexpr std::chrono::milliseconds kReadTimeout{100};
// A device path (and a staged path) must stay below this many bytes.
inline constexpr std::size_t kMaxDevicePathBytes = 127;
// Write requests are shrunk until their wrapped frame is at most this long.
inline constexpr std::size_t kMaxWriteFrameBytes = 508;
inline constexpr std::size_t kMaxCredentialBytes = 64;

// Files to upload: volume-relative path ("sd/img/a.png",
// "little_flash/...") to content, processed in key order.
using Files = std::map<std::string, std::string>;

// Upload progress: bytes done so far, a stage text and the device path
// being worked on (empty in the final call).
using Progress = std::function<void(std::uint64_t done, std::string_view stage, std::string_view path)>;

struct Space {
  std::uint64_t used = 0;
  std::uint64_t remaining = 0;
};

// What the write requests (command 3) of a session cost. Nothing else is
// counted here.
struct Statistics {
  std::uint64_t frames = 0;           // write requests answered successfully
  std::uint64_t retransmissions = 0;  // write requests sent again after a time-out
  std::uint64_t bytes = 0;            // data bytes of the answered write requests
  Clock::duration write_time{};       // handing request bytes to the port
  Clock::duration drain_time{};       // waiting until they were transmitted
  Clock::duration gap_time{};         // pauses between slices
  Clock::duration wait_time{};        // waiting for replies
};

// Knobs of a session over a given port; the defaults are the protocol's.
struct Options {
  // Per-attempt time limit of every exchange but the content check. Tests
  // shorten it to provoke retransmissions without long waits.
  std::chrono::milliseconds exchange_limit = kExchangeLimit;
  // Pause after each slice. Tests on a pseudo-terminal, which has no
  // receive buffer to overrun, drop it to move megabytes quickly.
  std::chrono::microseconds slice_gap = kSliceGap;
};

// The payload of the authentication request: 0x40, then HMAC-SHA256 keyed
// with `credential` over `nonce`, as 64 lower-case hex characters.
std::string authentication_payload(std::string_view credential, std::string_view nonce);

class DeviceFiles {
 public:
  // Opens `port_name` at `baud_rate` (8N1, exclusive, DTR and RTS
  // inactive), then runs the handshake, the authentication with
  // `credential` and the service probe. Throws common::Error.
  static DeviceFiles connect(const std::string& port_name, std::uint32_t baud_rate, std::string_view credential);

  // The same over an open port and a clock (tests use in-memory twins).
  static DeviceFiles connect(std::unique_ptr<serial::Port> port, std::string_view credential, Clock& clock,
                             Options options = {});

  DeviceFiles(DeviceFiles&&) noexcept = default;
  DeviceFiles& operator=(DeviceFiles&&) noexcept = default;
  DeviceFiles(const DeviceFiles&) = delete;
  DeviceFiles& operator=(const DeviceFiles&) = delete;
  ~DeviceFiles() = default;

  // One exchange: sends `command` with `payload` under the next sequence
  // number up to three times, each attempt waiting `limit` for the
  // matching reply, and returns the reply's payload. Throws
  // "设备文件操作 {} 失败（错误码 {}）。" at once when the device reports
  // failure, "设备文件操作 {} 应答超时。" after the last attempt, or the
  // port's error.
  std::string request_with_timeout(std::uint8_t command, std::string_view payload, Clock::duration limit);

  // Used and remaining bytes of the volume at `path`.
  Space space(std::string_view path);

  // The mounted volume paths without trailing "/". With `want_flash`, a
  // device whose flash volume only takes resources under /studio_assets
  // reports "/little_flash" too (and the session remembers it).
  std::set<std::string> mounts(bool want_flash);

  // The volumes (first path components) of `files` that are not mounted.
  std::set<std::string> unmounted_targets(const Files& files);

  // Asks the device to reboot.
  void restart();

  // One diagnosis line over the write statistics; empty when nothing was
  // written.
  std::string timing_summary() const;

  // Writes `files` to the device's file systems (upload.cc): identical
  // files are skipped, different ones refused before anything is written,
  // each file is staged under a temporary name, checked by the device and
  // then committed. Throws common::Error at the first failure; files
  // committed before it stay.
  void upload(const Files& files, const Progress& progress);

  // Whether the device's file at `path` has the SHA-256 of `bytes`.
  bool matches(std::string_view path, std::string_view bytes);

  std::size_t chunk_size() const { return chunk_size_; }
  bool flash_root() const { return flash_root_; }
  const Statistics& statistics() const { return stats_; }

 private:
  DeviceFiles(std::unique_ptr<serial::Port> port, Clock& clock, Options options);

  std::string request(std::uint8_t command, std::string_view payload) {
    return request_with_timeout(command, payload, options_.exchange_limit);
  }
  std::string text_request(std::initializer_list<std::string_view> words);
  void send(std::string_view wire, bool count);
  std::optional<Frame> receive(std::uint8_t command, Clock::time_point deadline);
  bool exists(std::string_view path);

  // upload.cc
  struct Planned;
  void transfer(const Planned& file, std::uint64_t done, std::set<std::string>& known_directories,
                const Progress& progress);
  void ensure_directories(const Planned& file, std::set<std::string>& known_directories);
  void write_staged(const Planned& file, char handle, std::uint64_t done, const Progress& progress);

  std::unique_ptr<serial::Port> port_;  // never null
  Clock* clock_;                        // never null; outlives the session
  Options options_;
  Decoder decoder_;          // received bytes; frames left over from an exchange are stale
  std::size_t chunk_size_ = kMaxChunkBytes;  // 1 to kMaxChunkBytes once connected
  Statistics stats_;
  std::uint16_t sequence_ = 0;  // last sequence number used
  bool flash_root_ = false;     // the device takes flash resources under /studio_assets
};

}  // namespace device_files
