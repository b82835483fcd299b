#include "process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error_line.h"
#include "process/child_code.h"
#include "process/confine.h"

namespace process {
namespace {

// Enough for the child's few frames, sanitizer builds included; it is
// only reserved, and the pages it touches are all it costs.
constexpr std::size_t kStackSize = std::size_t{256} << 10;

// rt_sigaction's and rt_sigprocmask's view of signals: 64 of them, a
// 64-bit set. An all-zero sigaction is the default disposition with no
// flags and an empty mask in every architecture's layout.
constexpr int kSignals = 64;
constexpr std::size_t kKernelSigsetSize = 8;
struct KernelSigaction {
  unsigned long words[4];
};

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (command.env.count(name) == 0) out.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The program path the child runs: the child changes directory before
// exec, so a relative path still means the one relative to the service.
std::filesystem::path absolute_program(const Command& command) {
  std::filesystem::path program = command.program;
  if (!program.empty() && program.is_relative()) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(program, ignored);
    if (!ignored) program = std::move(absolute);
  }
  return program;
}

// The argument and environment vectors, prepared before the child starts.
struct Vectors {
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit Vectors(const Command& command) {
    argv_texts.reserve(command.args.size() + 1);
    argv_texts.push_back(command.program.native());
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    env_texts = child_environment(command);
    argv = pointers(argv_texts);
    envp = pointers(env_texts);
  }
};

// What the child needs, all prepared before it starts; it writes only
// `error`, which the parent reads once the child has called execve or
// died.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the service's own
  int null_fd;
  int out;
  int err;
  // A pipe only the service holds: once its read end is gone, so is the
  // service.
  int alive_read;
  int alive_write;
  const int* inherited;
  std::size_t inherited_count;
  const Confiner* confiner;  // null: not boxed in
  bool own_namespaces;        // set by the parent before each try
  int error;
};

[[noreturn]] QS_CHILD_CODE void child_exit() {
  for (;;) ::syscall(SYS_exit_group, 127);
}

[[noreturn]] QS_CHILD_CODE void child_failed(ChildSetup* setup, int error) {
  setup->error = error;
  child_exit();
}

// Makes `fd` the descriptor `target`, open at exec.
QS_CHILD_CODE bool place(int fd, int target) {
  if (fd == target) return ::syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return ::syscall(SYS_dup3, fd, target, 0) >= 0;
}

// True when the service has died, while the parent-death signal was not
// armed yet: no one holds the read end of the liveness pipe.
QS_CHILD_CODE bool service_gone(const ChildSetup* setup) {
  ::syscall(SYS_close, setup->alive_read);  // the child's own copy
  pollfd alive{setup->alive_write, 0, 0};   // POLLERR is always reported
  timespec now{};
  return ::syscall(SYS_ppoll, &alive, 1, &now, nullptr, 0) == 1 && (alive.revents & POLLERR) != 0;
}

// In a child that is the first process of new PID and mount namespaces:
// mounts the PID namespace's own /proc over the service's, so that the
// child's pid (1) names the child there, as sanitizer runtimes expect
// when they list its threads. The mount stays in the child's namespace.
// Where the kernel refuses (a user namespace may not mount /proc where
// parts of it are hidden), the child keeps the service's /proc, where
// "self" still names it.
QS_CHILD_CODE void mount_own_proc() {
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  ::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

// The child, on its own stack in the service's memory: system calls only.
QS_CHILD_CODE int child_main(void* argument) {
  auto* setup = static_cast<ChildSetup*>(argument);
  // The service's handlers are its code in its memory: none may run here.
  const KernelSigaction default_action{};
  for (int signal_number = 1; signal_number <= kSignals; ++signal_number) {
    // Fails harmlessly for SIGKILL and SIGSTOP.
    ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, kKernelSigsetSize);
  }
  const std::uint64_t no_signals = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kKernelSigsetSize) != 0) {
    child_failed(setup, errno);
  }
  if (::syscall(SYS_setpgid, 0, 0) != 0) child_failed(setup, errno);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(setup, errno);
  if (service_gone(setup)) child_exit();
  if (setup->own_namespaces) mount_own_proc();
  if (!place(setup->null_fd, STDIN_FILENO) || !place(setup->out, STDOUT_FILENO) ||
      !place(setup->err, STDERR_FILENO)) {
    child_failed(setup, errno);
  }
  // Everything from 3 on closes at exec but the inherited descriptors.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) child_failed(setup, errno);
  for (std::size_t i = 0; i < setup->inherited_count; ++i) {
    if (::syscall(SYS_fcntl, setup->inherited[i], F_SETFD, 0) != 0) child_failed(setup, errno);
  }
  if (setup->cwd != nullptr && ::syscall(SYS_chdir, setup->cwd) != 0) child_failed(setup, errno);
  if (setup->confiner != nullptr) {
    if (int error = setup->confiner->apply()) child_failed(setup, error);
  }
  ::syscall(SYS_execve, setup->program, setup->argv, setup->envp);
  child_failed(setup, errno);
}

// The child's stack, with an inaccessible lowest page: an overflow faults
// instead of writing over the service's memory.
class ChildStack {
 public:
  explicit ChildStack(const std::string& shown) {
    void* base = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw start_error(shown, errno);
    base_ = static_cast<char*>(base);
    if (::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
      int error = errno;
      ::munmap(base_, kStackSize);
      throw start_error(shown, error);
    }
  }
  ~ChildStack() { ::munmap(base_, kStackSize); }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  void* top() const { return base_ + kStackSize; }

 private:
  char* base_ = nullptr;
};

// Clones the child; the calling thread resumes once the child has called
// execve or died. Every signal stays blocked meanwhile: the child unblocks
// them once their dispositions are the default. -1 with errno on failure.
pid_t clone_child(ChildSetup& setup, const ChildStack& stack, int namespace_flags) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  setup.error = 0;
  setup.own_namespaces = namespace_flags != 0;
  pid_t pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD | namespace_flags, &setup);
  int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

// The ways to give a boxed child a PID namespace (and a mount namespace
// for its /proc), best first.
enum NamespaceWay { kNewPid, kNewUserAndPid, kNoNamespace };
constexpr int kNamespaceFlags[] = {CLONE_NEWPID | CLONE_NEWNS, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS, 0};
// The first way worth trying: one the kernel refused for want of
// privilege or support is never tried again.
std::atomic<int> first_way{kNewPid};

void say_no_namespace() {
  static std::once_flag said;
  std::call_once(said, [] {
    common::print_error_line("此系统不允许建立新的 PID 命名空间：PC 模拟器引擎改在自己的进程组中运行，"
                             "它另起会话的子进程可能在运行结束后残留。");
  });
}

// Clones a boxed child into a PID namespace of its own, by the best way
// the system allows.
pid_t clone_boxed(ChildSetup& setup, const ChildStack& stack) {
  for (int way = first_way.load();; ++way) {
    pid_t pid = clone_child(setup, stack, kNamespaceFlags[way]);
    if (pid >= 0 || way == kNoNamespace) return pid;
    int error = errno;
    if (error == EPERM || error == EINVAL) {
      int expected = way;
      first_way.compare_exchange_strong(expected, way + 1);
    } else if (error != ENOSPC && error != EUSERS) {  // out of namespaces for now: this start goes without
      return pid;
    }
    if (way + 1 == kNoNamespace) say_no_namespace();
  }
}

}  // namespace

common::Error start_error(const std::string& shown, int errno_value) {
  return common::Error(fmt::format("无法启动 {}", shown),
                       std::vector<std::string>{common::system_message(errno_value)});
}

Pipe make_pipe(const std::string& shown) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw start_error(shown, errno);
  return {common::Fd(fds[0]), common::Fd(fds[1])};
}

pid_t start_child(const Command& command, int out, int err, const std::string& shown) {
  for (int fd : command.inherited_fds) {
    if (fd <= STDERR_FILENO) throw start_error(shown, EBADF);
  }
  std::filesystem::path program = absolute_program(command);
  std::optional<Confiner> confiner;
  if (command.confinement) {
    try {
      confiner.emplace(*command.confinement, program);
    } catch (...) {
      throw common::Error::caused_by(fmt::format("无法启动 {}", shown), std::current_exception());
    }
  }
  Vectors vectors(command);
  std::string cwd = command.cwd ? command.cwd->native() : std::string();
  common::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) throw start_error(shown, errno);
  Pipe alive = make_pipe(shown);
  ChildStack stack(shown);
  ChildSetup setup{program.c_str(),
                   vectors.argv.data(),
                   vectors.envp.data(),
                   command.cwd ? cwd.c_str() : nullptr,
                   null_fd.get(),
                   out,
                   err,
                   alive.read.get(),
                   alive.write.get(),
                   command.inherited_fds.data(),
                   command.inherited_fds.size(),
                   confiner ? &*confiner : nullptr,
                   false,
                   0};
  pid_t pid = confiner ? clone_boxed(setup, stack) : clone_child(setup, stack, 0);
  if (pid < 0) throw start_error(shown, errno);
  if (setup.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw start_error(shown, setup.error);
  }
  return pid;
}

}  // namespace process
