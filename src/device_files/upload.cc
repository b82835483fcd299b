// The upload of a project's resource files over an open session, and the
// device-side content check it relies on.
//
// Nothing reaches its final name before the device has confirmed its
// SHA-256: every file is written to a staged name beside its target,
// closed, checked, and only then committed (renamed) by the device. A
// staged file that was opened is deleted again when anything after the
// open fails.
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "common/error.h"
#include "common/random.h"
#include "common/sha256.h"
#include "device_files/device_files.h"

namespace device_files {

struct DeviceFiles::Planned {
  std::string device_path;
  const std::string* bytes;
  // Written under /studio_assets on a device whose flash volume only takes
  // resources there; counts toward the flash space check.
  bool flash_root = false;
};

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFlashRootPrefix = "little_flash/studio_assets/";
// "little_flash/" is replaced by "/" for flash-root files.
constexpr std::size_t kFlashVolumePrefixBytes = 13;
static_assert(std::string_view("little_flash/").size() == kFlashVolumePrefixBytes);
constexpr auto kProgressInterval = 250ms;
constexpr auto kCheckAttemptLimit = 3s;
constexpr auto kPendingPause = 200ms;
constexpr std::size_t kWriteHeaderBytes = 5;  // handle, 32-bit offset

constexpr char kStageTransfer[] = "正在传输资源";
constexpr char kStageCheck[] = "正在校验资源";
constexpr char kStageCommit[] = "正在启用资源";
constexpr char kStageDone[] = "外置资源校验通过";

std::string le32(std::uint64_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

std::string volume_of(std::string_view key) { return std::string(key.substr(0, key.find('/'))); }

// `prefix` followed by `rest`. (Built by appending: GCC 12 at -O3 warns
// falsely about `"/" + string`.)
std::string joined(std::string_view prefix, std::string_view rest) {
  std::string out(prefix);
  out.append(rest);
  return out;
}

// "<directory>/.studio-<16 hex digits>.part": a fresh random name beside
// the target, so that an interrupted upload never leaves a file under a
// name the project uses.
std::string staged_path(const std::string& device_path) {
  const auto slash = device_path.rfind('/');
  if (slash == std::string::npos) throw common::Error("资源目录无效。");
  auto random = common::random_bytes(8);
  random[0] = static_cast<unsigned char>((random[0] & 0x3F) | 0x80);  // the variant bits of a version-4 UUID
  std::string staged = device_path.substr(0, slash) + "/.studio-" + common::hex(random) + ".part";
  if (staged.size() > kMaxDevicePathBytes) {
    throw common::Error(fmt::format("资源目录过深，无法创建暂存文件：{}", device_path));
  }
  return staged;
}

// The overall deadline of one content check: a second per 64 KiB, between
// 3 and 115, plus 5.
std::chrono::seconds check_budget(std::size_t size) {
  return std::chrono::seconds(std::clamp<std::size_t>(size / 65536, 3, 115) + 5);
}

}  // namespace

bool DeviceFiles::matches(std::string_view path, std::string_view bytes) {
  std::string command = "check";
  command.push_back('\0');
  command.append(path);
  command.push_back('\0');
  command.append(common::sha256_hex(bytes));
  const auto deadline = clock_->now() + check_budget(bytes.size());
  for (;;) {
    const auto now = clock_->now();
    if (now >= deadline) throw common::Error(fmt::format("设备计算 SHA-256 超时：{}", path));
    std::string reply;
    try {
      reply = request_with_timeout(kText, command, std::min<Clock::duration>(kCheckAttemptLimit, deadline - now));
    } catch (...) {
      throw common::Error::caused_by(fmt::format("等待设备校验 SHA-256：{}", path), std::current_exception());
    }
    if (reply == "match") return true;
    if (reply == "different") return false;
    if (reply == "pending") {
      clock_->sleep(kPendingPause);
      continue;
    }
    if (reply == "unreadable") throw common::Error(fmt::format("设备无法读取文件进行 SHA-256 校验：{}", path));
    throw common::Error(fmt::format("设备返回的资源校验结果无效：{}", path));
  }
}

void DeviceFiles::upload(const Files& files, const Progress& progress) {
  const bool want_flash =
      std::any_of(files.begin(), files.end(), [](const auto& file) { return file.first.starts_with("little_flash/"); });
  const auto mounted = mounts(want_flash);
  const std::uint64_t total = std::accumulate(
      files.begin(), files.end(), std::uint64_t{0}, [](std::uint64_t sum, const auto& file) { return sum + file.second.size(); });

  // Planning: nothing is written until every file has been looked at.
  std::vector<Planned> planned;
  for (const auto& [key, bytes] : files) {
    const std::string volume = volume_of(key);
    if (!mounted.contains(joined("/", volume))) {
      throw common::Error(fmt::format("设备未挂载 /{}，请检查 SD 卡或外挂 Flash。", volume));
    }
    Planned file{joined("/", key), &bytes, false};
    if (flash_root_ && volume == "little_flash") {
      if (!key.starts_with(kFlashRootPrefix)) {
        throw common::Error(
            "当前设备的外挂 Flash 只接收 studio_assets 目录下的资源，请将项目资源放到 resources/little_flash/studio_assets/。");
      }
      file.device_path = joined("/", std::string_view(key).substr(kFlashVolumePrefixBytes));
      file.flash_root = true;
    }
    if (file.device_path.size() > kMaxDevicePathBytes) {
      throw common::Error(fmt::format("文件路径超过设备限制：{}", file.device_path));
    }
    if (exists(file.device_path)) {
      if (matches(file.device_path, bytes)) continue;
      throw common::Error(
          fmt::format("设备已有不同内容的文件 {}。请先备份旧资源，再使用空目录下载。", file.device_path));
    }
    planned.push_back(std::move(file));
  }

  std::uint64_t planned_bytes = 0;
  std::uint64_t flash_bytes = 0;
  for (const auto& file : planned) {
    planned_bytes += file.bytes->size();
    if (file.flash_root) flash_bytes += file.bytes->size();
  }
  if (flash_bytes > 0) {
    Space flash;
    try {
      flash = space("/little_flash");
    } catch (...) {
      throw common::Error::caused_by("无法读取外挂 Flash 空间，请检查设备的资源服务和文件系统。",
                                     std::current_exception());
    }
    if (flash_bytes > flash.remaining) {
      throw common::Error(fmt::format("外挂 Flash 剩余空间不足，需要 {} 字节，剩余 {} 字节。请将大资源改放 SD 卡。",
                                      flash_bytes, flash.remaining));
    }
  }

  // Identical files already on the device count as done.
  std::uint64_t done = total - planned_bytes;
  std::set<std::string> known_directories;
  for (const auto& file : planned) {
    transfer(file, done, known_directories, progress);
    done += file.bytes->size();
  }
  progress(total, kStageDone, "");
}

void DeviceFiles::transfer(const Planned& file, std::uint64_t done, std::set<std::string>& known_directories,
                           const Progress& progress) {
  const std::string& path = file.device_path;
  const std::string& bytes = *file.bytes;
  progress(done, kStageTransfer, path);
  ensure_directories(file, known_directories);
  if (exists(path)) throw common::Error(fmt::format("设备文件在下载期间发生变化：{}", path));
  const std::string staged = staged_path(path);
  const std::string handle = request(kOpen, joined("\x01", staged));
  if (handle.empty()) throw common::Error("设备未返回文件句柄。");

  try {
    write_staged(file, handle[0], done, progress);
    progress(done + bytes.size(), kStageCheck, path);
    if (!matches(staged, bytes)) throw common::Error("文件 SHA-256 不一致。");
    progress(done + bytes.size(), kStageCommit, path);
    std::string committed;
    try {
      std::string command = "commit";
      command.push_back('\0');
      command.append(staged);
      command.push_back('\0');
      command.append(path);
      committed = request(kText, command);
    } catch (...) {
      throw common::Error::caused_by("等待设备启用已校验文件", std::current_exception());
    }
    if (committed != "committed") throw common::Error("设备未确认资源文件已启用。");
  } catch (...) {
    const auto failure = std::current_exception();
    try {
      request(kDelete, staged);
    } catch (const common::Error&) {
      // The failure that brought us here is the one to report.
    }
    throw common::Error::caused_by(fmt::format("未完成 {}", path), failure);
  }
}

void DeviceFiles::ensure_directories(const Planned& file, std::set<std::string>& known_directories) {
  // The volume's own root ("/sd", or "/" for a flash-root file) is the
  // device's business and is never statted or created.
  const std::size_t skip = file.flash_root ? 1 : 2;
  const std::string& path = file.device_path;
  std::size_t seen = 0;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] != '/' || ++seen <= skip) continue;
    std::string directory = path.substr(0, at);
    if (!known_directories.insert(directory).second) continue;
    if (!exists(directory)) request(kMakeDirectory, directory);
  }
}

void DeviceFiles::write_staged(const Planned& file, char handle, std::uint64_t done, const Progress& progress) {
  const std::string& bytes = *file.bytes;
  std::exception_ptr failure;
  try {
    auto last_progress = clock_->now();
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      std::size_t length = std::min(bytes.size() - offset, chunk_size_);
      std::string payload;
      for (;;) {
        payload = std::string(1, handle) + le32(offset) + bytes.substr(offset, length);
        // Escapes may make the frame longer than a device buffer takes;
        // give up data until it fits. The sequence bytes can need escaping
        // too, so measure with the number the request will carry.
        const std::size_t wrapped =
            frame(kWrite, static_cast<std::uint16_t>(sequence_ + 1), payload).size();
        if (wrapped <= kMaxWriteFrameBytes) break;
        const std::size_t cut = wrapped % 2 + (wrapped - kMaxWriteFrameBytes) / 2;
        length = length > cut ? length - cut : 1;
      }
      const std::string reply = request(kWrite, payload);
      if (reply.size() < kWriteHeaderBytes || reply.compare(0, kWriteHeaderBytes, payload, 0, kWriteHeaderBytes) != 0) {
        throw common::Error("设备确认的写入位置不一致。");
      }
      offset += length;
      if (clock_->now() - last_progress >= kProgressInterval) {
        last_progress = clock_->now();
        progress(done + offset, kStageTransfer, file.device_path);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // Closed all the same so the device lets go of the handle; the write's
    // failure is what counts.
    try {
      request(kClose, std::string(1, handle));
    } catch (const common::Error&) {
    }
    std::rethrow_exception(failure);
  }
  const std::string closed = request(kClose, std::string(1, handle));
  if (closed.size() < 4 || closed.compare(0, 4, le32(bytes.size())) != 0) {
    throw common::Error("设备接收的文件长度不一致。");
  }
}

}  // namespace device_files
