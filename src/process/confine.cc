#include "process/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/error_line.h"
#include "process/child_code.h"
#include "process/socket_filter.h"

// Rights and rule types newer than this system's UAPI header: their values
// are the kernel's ABI and never change.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// A sanitizer runtime reserves far more address space than the engine's
// limit (ASan's shadow alone is terabytes): there the allocator budget of
// the engine is the only memory bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QS_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QS_SHADOW_MEMORY 1
#endif
#endif

namespace process {
namespace {

namespace fs = std::filesystem;

#ifdef QS_SHADOW_MEMORY
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

// landlock_ruleset_attr as of ABI 6. A kernel that knows fewer members
// takes the larger size as long as the members it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
} __attribute__((packed));

constexpr std::uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kReadExecute = kRead | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kReadWrite =
    kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REFER |
    LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// The system's libraries, and its programs: an engine may be a script or
// a wrapper. What it starts there stays in the box, and no_new_privs keeps
// set-user-ID programs from gaining anything.
constexpr const char* kSystemFolders[] = {"/lib",       "/lib32",       "/lib64",   "/libx32", "/usr/lib",
                                          "/usr/lib32", "/usr/lib64",   "/usr/libx32", "/usr/local/lib",
                                          "/bin",       "/usr/bin"};
constexpr const char* kReadOnly[] = {"/etc/ld.so.cache",   "/etc/ld.so.preload",     "/etc/localtime",
                                     "/usr/share/zoneinfo", "/sys/devices/system/cpu", "/dev/zero",
                                     "/dev/random",         "/dev/urandom"};

// Every file-system right the kernel's ABI knows.
std::uint64_t handled_fs(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::size_t attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

void say_no_landlock() {
  static std::once_flag said;
  std::call_once(said, [] {
    common::print_error_line("此系统的内核不提供 Landlock：PC 模拟器引擎的文件与网络访问不受限制，"
                             "仍以 no_new_privs 与资源上限运行。");
  });
}

rlimit capped(int resource, rlim_t wanted) {
  rlimit current{};
  rlim_t value = wanted;
  if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY) {
    value = std::min(value, current.rlim_max);
  }
  return {value, value};
}

// Adds a rule for `path` with `rights` (narrowed to what a file may carry
// when it is no directory). A missing path adds nothing; any other
// failure throws.
void allow(int ruleset, const fs::path& path, std::uint64_t rights, std::uint64_t handled, bool required) {
  if (path.empty()) return;
  common::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (!required && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return;
    common::throw_system(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) common::throw_system(errno);
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights & handled;
  rule.parent_fd = fd.get();
  if (rule.allowed_access == 0) return;
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) common::throw_system(errno);
}

std::vector<fs::path> library_path_folders() {
  std::vector<fs::path> out;
  const char* value = std::getenv("LD_LIBRARY_PATH");
  if (value == nullptr) return out;
  std::string_view rest(value);
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry means the working directory, the run's own.
    if (!entry.empty()) out.emplace_back(entry);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return out;
}

// In the child: empties the bounding, ambient, inheritable, permitted
// and effective sets. System calls only; 0 or the errno of the failed
// step. Only a holder of CAP_SETPCAP (root, or anyone in a new user
// namespace) may drop from the bounding set; without it no_new_privs
// already keeps exec from granting anything.
QS_CHILD_CODE int drop_capabilities() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return errno;
  if ((sets[0].effective & (1u << CAP_SETPCAP)) != 0) {
    for (long capability = 0;; ++capability) {
      if (::syscall(SYS_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
      if (errno == EINVAL) break;  // past the last capability this kernel knows
      return errno;
    }
  }
  // Kernels before ambient sets answer EINVAL: there is nothing to clear.
  if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
  }();
  return abi;
}

Confiner::Confiner(const Confinement& confinement, const fs::path& program) {
  limits_[limit_count_++] = {RLIMIT_FSIZE, capped(RLIMIT_FSIZE, confinement.file_size_limit)};
  limits_[limit_count_++] = {RLIMIT_NOFILE, capped(RLIMIT_NOFILE, kOpenFilesLimit)};
  if (kLimitAddressSpace) limits_[limit_count_++] = {RLIMIT_AS, capped(RLIMIT_AS, kAddressSpaceLimit)};
  filter_ = socket_filter();

  const int abi = landlock_abi();
  if (abi == 0) {
    say_no_landlock();
    return;
  }
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs(abi);
  if (abi >= 4) attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  common::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size(abi), 0)));
  if (!ruleset) common::throw_system(errno);

  const std::uint64_t handled = attr.handled_access_fs;
  allow(ruleset.get(), confinement.run_dir, kReadWrite, handled, true);
  allow(ruleset.get(), program, kReadExecute, handled, true);
  for (const auto& folder : confinement.readable) allow(ruleset.get(), folder, kReadExecute, handled, false);
  for (const char* folder : kSystemFolders) allow(ruleset.get(), folder, kReadExecute, handled, false);
  for (const auto& folder : library_path_folders()) allow(ruleset.get(), folder, kReadExecute, handled, false);
  for (const char* path : kReadOnly) allow(ruleset.get(), path, kRead, handled, false);
  allow(ruleset.get(), "/dev/null", kRead | LANDLOCK_ACCESS_FS_WRITE_FILE, handled, false);
  if (abi >= 4 && confinement.listen_port) {
    NetPortAttr rule{LANDLOCK_ACCESS_NET_BIND_TCP, *confinement.listen_port};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &rule, 0) != 0) common::throw_system(errno);
  }
  proc_rights_ = kRead & handled;
  ruleset_ = std::move(ruleset);
}

QS_CHILD_CODE int Confiner::apply() const noexcept {
  const int ruleset = ruleset_.get();
  if (ruleset >= 0) {
    // The child's own /proc/<pid>: only here does "self" name the child.
    // Opened before the descriptor limit is lowered: until exec the child
    // holds as many descriptors as the service.
    long proc = ::syscall(SYS_openat, AT_FDCWD, "/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return errno;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = proc_rights_;
    rule.parent_fd = static_cast<int>(proc);
    long added = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    int error = errno;
    ::syscall(SYS_close, proc);
    if (added != 0) return error;
  }
  for (int i = 0; i < limit_count_; ++i) {
    if (::syscall(SYS_prlimit64, 0, limits_[i].resource, &limits_[i].value, nullptr) != 0) return errno;
  }
  if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  if (int error = drop_capabilities()) return error;
  if (filter_ != nullptr && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, filter_) != 0) return errno;
  return 0;
}

}  // namespace process
