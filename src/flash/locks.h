// Device lock files: advisory whole-file locks (flock) on files in the
// lock directory `DeviceHelper` beside the state directory, honoured by
// every process of the service that uses the same directory.
//
//   device-write.lock       exclusive for device-writing work, shared for
//                           serial-port sessions
//   serial-<sha256>.lock    exclusive for a session on that port
//
// flock, not fcntl record locks: two opens conflict even inside one
// process, and closing another descriptor of the file drops nothing. The
// files are opened close-on-exec so a child started while a lock is held
// does not keep the device locked, except the tool run that works under
// the lock: it inherits the descriptor, so the lock lasts while that tool
// lives, even past a service that died. The directory is created 0700 and the
// files 0600 so another local user cannot hold a device's lock.
//
// Plain values; a LockFile belongs to one owner at a time (move it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/files.h"

namespace flash {

inline constexpr std::string_view kLockDirName = "DeviceHelper";
inline constexpr std::string_view kDeviceLockName = "device-write.lock";

// An open lock file. Its lock, if any, lasts until it is closed or
// destroyed.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(common::Fd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  common::Fd fd_;
};

// Why the device-write lock could not be taken: callers that wait for a
// device test the reason, not the text.
class DeviceLockError : public common::Error {
 public:
  enum class Reason {
    kSystem,         // the lock file or the lock call failed
    kBusyLocally,    // a flash job of this service holds it
    kHeldElsewhere,  // a session or another program holds it
  };
  DeviceLockError(Reason reason, std::string message, std::vector<std::string> causes = {})
      : common::Error(std::move(message), std::move(causes)), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// The pair a serial-port session holds: its port's lock exclusively and
// the device-write lock shared. Destroying it releases both.
struct SerialPortLock {
  LockFile port;
  LockFile device;
};

// `DeviceHelper` in the parent of `state_dir` (trailing separators
// ignored); in `state_dir` itself when it has no parent ("/").
std::filesystem::path lock_directory(const std::filesystem::path& state_dir);

// "serial-<lower-case hex SHA-256 of the port name>.lock".
std::string port_lock_name(std::string_view port_name);

// Opens (creating when missing) the lock file `name` in `dir`, creating
// the directory first. Throws common::Error with the system's message.
LockFile open_lock_file(const std::filesystem::path& dir, std::string_view name);

// Tries the lock without waiting: 0 on success, else the errno value
// (EWOULDBLOCK when another open file holds a conflicting lock).
int try_lock(const LockFile& file, bool exclusive);

}  // namespace flash
