/*
 * Runs a request-and-reply file protocol with a device over a serial port. connect performs the
 * handshake, the authentication and a service probe in that order, and returns a session once all
 * three succeed. Commands are framed under a new sequence number, sent in slices and resent on
 * silence, while receive passes over frames that do not match the command and number. The sequence
 * number, frame decoder and statistics belong to the session and are changed without a lock, so
 * one session must not be used by two threads at once.
 */
#include "device_files/device_files.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/error.h"
#include "common/random.h"
#include "common/text.h"

namespace device_files {
namespace {

constexpr std::string_view kProbe = "studio-storage-v1";
constexpr std::string_view kFlashRootQuery = "studio-storage-flash-root";
constexpr std::string_view kFlashRootAnswer = "studio_assets";
constexpr std::string_view kFlashVolume = "/little_flash";
constexpr unsigned char kProtocolVersion = 1;
constexpr unsigned char kFlagAuthentication = 0x01;
constexpr std::size_t kNonceBytes = 4;

// Reads `width` bytes with the lowest first, going from the last byte back. The bytes 00 10 give
// 0x10, then 0x10 << 8 | 0x00 = 4096. Nothing checks the range, so callers must test the length
// beforehand.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The credential is the HMAC key and the nonce the message, so a proof is tied to one handshake.
// The result is the byte 0x40 followed by 64 hex digits for the 32-byte digest, 65 bytes in all.
std::string authentication_payload(std::string_view credential, std::string_view nonce) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), credential.data(), static_cast<int>(credential.size()),
            reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), mac.data(), &length)) {
    throw common::Error("无法计算设备鉴权信息。");
  }
  std::string payload(1, '\x40');  // appended: GCC 12 -O3 warns falsely on `"\x40" + string`
  payload += common::hex(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
  return payload;
}

DeviceFiles::DeviceFiles(std::unique_ptr<serial::Port> port, Clock& clock, Options options)
    : port_(std::move(port)), clock_(&clock), options_(options) {}

DeviceFiles DeviceFiles::connect(const std::string& port_name, std::uint32_t baud_rate,
                                 std::string_view credential) {
  auto port = serial::open(port_name, {.baud_rate = baud_rate, .read_timeout = kReadTimeout, .dtr = false});
  return connect(std::move(port), credential, system_clock());
}

DeviceFiles DeviceFiles::connect(std::unique_ptr<serial::Port> port, std::string_view credential, Clock& clock,
                                 Options options) {
  port->set_rts(false);
  DeviceFiles session(std::move(port), clock, options);

  const auto random = common::random_bytes(16);
  const std::string nonce(reinterpret_cast<const char*>(random.data()), kNonceBytes);
  // Bytes 0 to 3 are the nonce and bytes 4 and 5 the first sequence number. A random start makes
  // it unlikely that a late reply to an earlier session matches a request of this one.
  session.sequence_ = static_cast<std::uint16_t>(random[4] | (random[5] << 8));

  std::string hello = nonce;
  hello.push_back(static_cast<char>(kMaxChunkBytes & 0xFF));
  hello.push_back(static_cast<char>(kMaxChunkBytes >> 8));
  std::string reply;
  try {
    reply = session.request(kHello, hello);
  } catch (...) {
    throw common::Error::caused_by("设备未响应文件传输握手，请确认固件和项目已启动 kradb 文件服务。",
                                   std::current_exception());
  }
  // Reply layout: the echoed nonce in bytes 0 to 3, the chunk size in 4 and 5, the version in 6
  // and optional flags in 7. The length test comes first because it guards the read of byte 6.
  if (reply.size() < 7 || reply.compare(0, kNonceBytes, nonce) != 0 ||
      static_cast<unsigned char>(reply[6]) != kProtocolVersion) {
    throw common::Error("设备文件传输握手无效。");
  }
  // The service only talks to a file service that insists on the proof.
  if (reply.size() == 7 || !(static_cast<unsigned char>(reply[7]) & kFlagAuthentication)) {
    throw common::Error("设备文件服务未启用鉴权。");
  }
  if (credential.size() > kMaxCredentialBytes) throw common::Error("设备传输凭据长度无效。");

  const std::string granted = session.request(kAuthenticate, authentication_payload(credential, nonce));
  if (granted.empty() || granted[0] != 1) throw common::Error("设备文件服务鉴权失败。");

  // The size comes from the handshake reply, not from the authentication reply. A larger offer is
  // capped at kMaxChunkBytes, and an offer of zero is refused on the next line.
  session.chunk_size_ = std::min<std::size_t>(get_le(reply, 4, 2), kMaxChunkBytes);
  if (session.chunk_size_ == 0) throw common::Error("设备返回的文件分片长度无效。");

  if (session.text_request({kProbe}) != kProbe) throw common::Error("设备未启动 Studio 项目资源传输服务。");
  return session;
}

std::string DeviceFiles::request_with_timeout(std::uint8_t command, std::string_view payload,
                                              Clock::duration limit) {
  ++sequence_;
  const bool is_write = command == kWrite;
  // The frame is built once, so all attempts carry the same sequence number and a late reply to
  // the first one still answers the second.
  const std::string wire = frame(command, sequence_, payload);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1 && is_write) ++stats_.retransmissions;
    send(wire, is_write);
    const auto sent = clock_->now();
    // The limit counts from the end of sending, and each attempt gets the full limit again.
    auto reply = receive(command, sent + limit);
    if (is_write) stats_.wait_time += clock_->now() - sent;
    if (reply) {
      // A failure reported by the device is final and is not retried; silence alone leads to
      // another attempt. A failure without a payload is reported as code 255.
      if (reply->status & kStatusFailed) {
        const unsigned code = reply->payload.empty() ? 255u : static_cast<unsigned char>(reply->payload[0]);
        throw common::Error(fmt::format("设备文件操作 {} 失败（错误码 {}）。", command, code));
      }
      if (is_write) {
        ++stats_.frames;
        // The first five payload bytes are not counted: 1029 bytes add 1024. A write payload must
        // therefore hold at least five bytes, as the subtraction is unsigned.
        stats_.bytes += payload.size() - 5;
      }
      return std::move(reply->payload);
    }
    clock_->yield();
  }
  throw common::Error(fmt::format("设备文件操作 {} 应答超时。", command));
}

void DeviceFiles::send(std::string_view wire, bool count) {
  for (std::size_t at = 0; at < wire.size(); at += kSliceBytes) {
    const auto start = clock_->now();
    port_->write(wire.substr(at, kSliceBytes));
    const auto written = clock_->now();
    // Draining before the pause makes the gap start after the slice has left, not while it is
    // still queued. The three timings are kept apart for timing_summary and counted for writes
    // alone.
    port_->drain();
    const auto drained = clock_->now();
    clock_->spin(options_.slice_gap);
    if (count) {
      stats_.write_time += written - start;
      stats_.drain_time += drained - written;
      stats_.gap_time += clock_->now() - drained;
    }
  }
}

std::optional<Frame> DeviceFiles::receive(std::uint8_t command, Clock::time_point deadline) {
  std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    // Corrupt frames, log text, other commands and late replies to earlier
    // requests all end up here and are passed over.
    while (auto body = decoder_.next()) {
      auto reply = parse(*body);
      if (reply && reply->command == command && reply->sequence == sequence_) return reply;
    }
    // Checked after the decoder has been emptied, so a reply completed by the last read is
    // accepted even when the deadline has just passed. The wait can overrun by one read.
    if (clock_->now() >= deadline) return std::nullopt;
    const std::size_t n = port_->read(buffer);
    decoder_.feed(std::string_view(buffer.data(), n));
  }
}

std::string DeviceFiles::text_request(std::initializer_list<std::string_view> words) {
  std::string payload;
  for (auto word : words) {
    // Words are separated by a zero byte, with none at the end: "space" and "/sd" become "space",
    // 0, "/sd".
    if (!payload.empty()) payload.push_back('\0');
    payload.append(word);
  }
  return request(kText, payload);
}

bool DeviceFiles::exists(std::string_view path) {
  const std::string reply = request(kStat, path);
  return !reply.empty() && reply[0] == 1;
}

Space DeviceFiles::space(std::string_view path) {
  const std::string reply = text_request({"space", path});
  if (reply.size() != 16) throw common::Error("设备返回的容量信息无效。");
  const std::uint64_t total = get_le(reply, 0, 8);
  const std::uint64_t used = get_le(reply, 8, 8);
  // Rejecting used > total keeps the unsigned subtraction below from wrapping. A total of 1000
  // with 300 used gives 300 used and 700 free.
  if (total == 0 || used > total) throw common::Error("设备返回的容量信息无效。");
  return {used, total - used};
}

// The reply is a two-byte length followed by entries, each a length-prefixed path and a
// length-prefixed type. For example, 3 "/sd" 3 "fat" takes eight bytes. Bytes beyond the stated
// length are ignored, and a truncated entry fails the whole call.
std::set<std::string> DeviceFiles::mounts(bool want_flash) {
  const std::string reply = request(kListMounts, "");
  if (reply.size() < 2) throw common::Error("挂载列表无效。");
  const std::size_t length = get_le(reply, 0, 2);
  if (reply.size() < length + 2) throw common::Error("挂载列表不完整。");
  const std::string_view entries = std::string_view(reply).substr(2, length);

  std::set<std::string> mounted;
  std::size_t at = 0;
  while (at < entries.size()) {
    const std::size_t path_length = static_cast<unsigned char>(entries[at++]);
    // Compared with the bytes left rather than by adding to `at`; `at` never exceeds the size
    // here, so the subtraction cannot wrap.
    if (path_length > entries.size() - at) throw common::Error("挂载路径不完整。");
    std::string_view path = entries.substr(at, path_length);
    at += path_length;
    if (at >= entries.size()) throw common::Error("挂载类型不完整。");
    const std::size_t type_length = static_cast<unsigned char>(entries[at++]);
    if (type_length > entries.size() - at) throw common::Error("挂载类型不完整。");
    // The type is checked for completeness and then skipped; it does not affect the result.
    at += type_length;
    if (common::lossy_utf8(path) != path) throw common::Error("挂载路径不是有效的 UTF-8 文本。");
    while (path.ends_with('/')) path.remove_suffix(1);
    // With trailing slashes removed, "/sd/" and "/sd" are the same entry, and a bare "/" becomes
    // the empty string.
    mounted.emplace(path);
  }

  if (want_flash && !mounted.contains(std::string(kFlashVolume))) {
    if (!flash_root_) {
      // A device that does not know the query is simply one without a
      // flash volume.
      try {
        // A positive answer is remembered for the session, so later calls add the flash volume
        // without asking again, even when want_flash is false.
        flash_root_ = text_request({kFlashRootQuery}) == kFlashRootAnswer;
      } catch (const common::Error&) {
      }
    }
    if (flash_root_) mounted.emplace(kFlashVolume);
  } else if (!want_flash && flash_root_) {
    mounted.emplace(kFlashVolume);
  }
  return mounted;
}

// Names the volumes that `files` needs but the device has not mounted, each once. The key
// "sd/a/b.bin" needs "/sd" and is reported as "sd"; a key without a slash names no volume and is
// skipped.
std::set<std::string> DeviceFiles::unmounted_targets(const Files& files) {
  const bool want_flash =
      std::any_of(files.begin(), files.end(), [](const auto& file) { return file.first.starts_with("little_flash/"); });
  const auto mounted = mounts(want_flash);
  std::set<std::string> missing;
  for (const auto& [key, bytes] : files) {
    const auto slash = key.find('/');
    if (slash == std::string::npos) continue;
    std::string volume = key.substr(0, slash);
    std::string root(1, '/');  // appended: GCC 12 -O3 warns falsely on `"/" + string`
    root += volume;
    if (!mounted.contains(root)) missing.insert(std::move(volume));
  }
  return missing;
}

void DeviceFiles::restart() {
  if (text_request({"studio-storage-reboot"}) != "rebooting") throw common::Error("设备未确认重启请求。");
}

std::string DeviceFiles::timing_summary() const {
  // The write time is tested as well, because a write the device rejects at the first attempt
  // leaves both counters at zero but still has timings to show.
  if (stats_.retransmissions == 0 && stats_.frames == 0 && stats_.write_time == Clock::duration::zero()) return "";
  return fmt::format(
      "资源写入诊断：{} 字节，{} 帧，重传 {} 次。写串口 {:.2f}s，等待发送完成 {:.2f}s，发送间隔 {:.2f}s，等待设备确认 {:.2f}s。",
      stats_.bytes, stats_.frames, stats_.retransmissions, seconds(stats_.write_time), seconds(stats_.drain_time),
      seconds(stats_.gap_time), seconds(stats_.wait_time));
}

}  // namespace device_files
