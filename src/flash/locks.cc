/*
 * Finds the lock directory, opens lock files in it and tries flock on them without blocking.
 * Opening takes no lock; that is left to try_lock.
 */
#include "flash/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/sha256.h"

namespace flash {

namespace fs = std::filesystem;

fs::path lock_directory(const fs::path& state_dir) {
  fs::path dir = state_dir;
  while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  // "/var/app/" is first cut to "/var/app" and gives "/var/DeviceHelper"; "/" stays as it is and
  // gives "/DeviceHelper".
  if (!dir.has_relative_path()) return dir / kLockDirName;
  return dir.parent_path() / kLockDirName;
}

std::string port_lock_name(std::string_view port_name) {
  // Hashing turns a name with slashes, such as a device path, into a single file name.
  return "serial-" + common::sha256_hex(port_name) + ".lock";
}

LockFile open_lock_file(const fs::path& dir, std::string_view name) {
  if (dir.has_parent_path() && dir.has_relative_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw common::Error(ec.message());
  }
  // EEXIST is fine, since another process may create the directory first.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) common::throw_system(errno);
  fs::path path = dir / name;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) common::throw_system(errno);
  return LockFile(common::Fd(fd));
}

int try_lock(const LockFile& file, bool exclusive) {
  int result;
  do {
    result = ::flock(file.fd(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace flash
