#include "process/socket_filter.h"

#include <linux/seccomp.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/error_line.h"
#include "common/files.h"

namespace process {
namespace {

// The kernel takes the socket type from its low four bits; the bits above
// are SOCK_NONBLOCK and SOCK_CLOEXEC (others are refused by the kernel).
constexpr std::uint64_t kSocketTypeMask = 0xf;

bool kernel_has_filters() {
  std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

void say_no_filter() {
  static std::once_flag said;
  std::call_once(said, [] {
    common::print_error_line("此系统的内核不提供 seccomp 过滤：PC 模拟器引擎可建立任意种类的套接字，"
                             "仍以 Landlock、no_new_privs、空能力集与资源上限运行。");
  });
}

void check(int result) {
  if (result < 0) common::throw_system(-result);
}

class Builder {
 public:
  Builder() : context_(::seccomp_init(SCMP_ACT_ALLOW)) {
    if (context_ == nullptr) common::throw_system(ENOMEM);
    check(::seccomp_attr_set(context_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS));
  }
  ~Builder() { ::seccomp_release(context_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Refuses `syscall` when every comparison holds (always, without any).
  void refuse(int syscall, std::initializer_list<scmp_arg_cmp> comparisons = {}) {
    check(::seccomp_rule_add_array(context_, SCMP_ACT_ERRNO(EACCES), syscall,
                                   static_cast<unsigned>(comparisons.size()), comparisons.begin()));
  }

  // Refuses `syscall` unless argument `arg` is one of `allowed`: a filter
  // rule compares an argument once, so each other value up to the largest
  // allowed is a rule of its own, and one more takes all above it.
  void refuse_other_values(int syscall, unsigned arg, std::initializer_list<std::uint64_t> allowed) {
    std::uint64_t largest = 0;
    for (std::uint64_t value : allowed) largest = std::max(largest, value);
    for (std::uint64_t value = 0; value <= largest; ++value) {
      if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        refuse(syscall, {scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0}});
      }
    }
    refuse(syscall, {scmp_arg_cmp{arg, SCMP_CMP_GT, largest, 0}});
  }

  std::vector<sock_filter> program() const {
    common::Fd memory(::memfd_create("box-filter", MFD_CLOEXEC));
    if (!memory) common::throw_system(errno);
    check(::seccomp_export_bpf(context_, memory.get()));
    off_t size = ::lseek(memory.get(), 0, SEEK_END);
    if (size < 0) common::throw_system(errno);
    std::vector<sock_filter> out(static_cast<std::size_t>(size) / sizeof(sock_filter));
    std::size_t bytes = out.size() * sizeof(sock_filter);
    if (::pread(memory.get(), out.data(), bytes, 0) != static_cast<ssize_t>(bytes)) common::throw_system(EIO);
    return out;
  }

 private:
  scmp_filter_ctx context_;
};

std::vector<sock_filter> build() {
  Builder builder;
  const int socket = SCMP_SYS(socket);
  builder.refuse_other_values(socket, 0, {AF_INET, AF_INET6});
  for (std::uint64_t type = 0; type <= kSocketTypeMask; ++type) {
    if (type != SOCK_STREAM) builder.refuse(socket, {scmp_arg_cmp{1, SCMP_CMP_MASKED_EQ, kSocketTypeMask, type}});
  }
  builder.refuse_other_values(socket, 2, {0, IPPROTO_TCP});
  builder.refuse(SCMP_SYS(socketpair));
  builder.refuse(SCMP_SYS(io_uring_setup));
  // The kernel's keyrings are the user's, not the run's: some desktops keep
  // login and network credentials there. The engine uses none of them.
  builder.refuse(SCMP_SYS(add_key));
  builder.refuse(SCMP_SYS(keyctl));
  builder.refuse(SCMP_SYS(request_key));
  return builder.program();
}

}  // namespace

const sock_fprog* socket_filter() {
  static const bool available = [] {
    bool has = kernel_has_filters();
    if (!has) say_no_filter();
    return has;
  }();
  if (!available) return nullptr;
  // A failed build throws out of the initialisation: the next call tries again.
  static const std::vector<sock_filter> code = build();
  static const sock_fprog program{static_cast<unsigned short>(code.size()), const_cast<sock_filter*>(code.data())};
  return &program;
}

}  // namespace process
