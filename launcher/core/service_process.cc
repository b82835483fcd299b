/*
 * Forks and execs a child, reports a failed start to the caller as an exception, and leaves the
 * waiting to a detached thread. When redirection or exec fails, the child sends its errno through
 * a close-on-exec pipe; a successful exec closes the pipe without a word. Object and thread share
 * one reference-counted block with the pid, pidfd and running flag.
 */
#include "launcher/core/service_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/error.h"

namespace launcher {

// The pidfd closes when the last holder, the object or the reaper, lets go, so neither is left
// with a closed descriptor.
struct ServiceProcess::Shared {
  int pidfd = -1;
  pid_t pid = 0;
  std::atomic<bool> running{false};
  ~Shared() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, const char* path, char* const argv[], int log_fd,
                             int null_fd, int report_fd) {
  // A parent that died before prctl took effect would trigger no signal; the changed getppid
  // reveals that.
  if (::prctl(PR_SET_PDEATHSIG, SIGINT) != 0 || ::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, hence the reset; SIGKILL and SIGSTOP refuse it, and
  // that result is dropped.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Copies made by dup2 lack the close-on-exec flag, so these three outlive the exec.
  if (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Everything above 2 closes at exec, the report pipe included.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path, argv);
  const int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

void ServiceProcess::start(const std::filesystem::path& executable,
                           const std::vector<std::string>& args, int log_fd,
                           std::function<void(int)> on_exit) {
  const std::string path = executable.string();
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  // Built before the fork because allocating in the child is not async-signal-safe; the pointers
  // hold only while `storage` stays unchanged.
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) common::throw_system("/dev/null", errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null_fd);
    common::throw_system(path, e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(parent, path.c_str(), argv.data(), log_fd, null_fd, report[1]);
  const int fork_errno = errno;
  ::close(null_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    common::throw_system(path, fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  // Returns 0 once exec has closed the last write end, which is why the parent closed its own copy
  // first.
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    common::throw_system(path, child_errno);
  }

  auto shared = std::make_shared<Shared>();
  shared->pid = pid;
  shared->pidfd = pidfd_open(pid);  // the unreaped child cannot be another process
  // Set before the thread exists, so the false from a quick exit cannot be overwritten.
  shared->running = true;
  shared_ = shared;
  std::thread([shared, on_exit = std::move(on_exit)] {
    siginfo_t info{};
    int status = 0;
    if (shared->pidfd >= 0) {
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(shared->pidfd), &info,
                      WEXITED) < 0 &&
             errno == EINTR) {
      }
      // Rebuilds a waitpid-style status: exit code 3 becomes 0x300, death by SIGINT becomes 2.
      status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    } else {
      while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    shared->running = false;
    on_exit(status);
  }).detach();
}

bool ServiceProcess::running() const { return shared_ && shared_->running; }

void ServiceProcess::interrupt() {
  if (!running()) return;
  if (shared_->pidfd >= 0) {
    pidfd_send_signal(shared_->pidfd, SIGINT);
  }
}

// Still the last child's pid after it has ended; 0 until a start has succeeded.
int ServiceProcess::pid() const { return shared_ ? shared_->pid : 0; }

}  // namespace launcher
