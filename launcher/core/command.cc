/*
 * Starts a tool with posix_spawn, feeds it its input, collects the tail of its output and reaps
 * it. run_tool uses the helpers in a fixed order: spawn, drop the child's pipe ends, write_all,
 * close the input, read_all, waitpid. Fd and Spawn release descriptors and spawn settings on the
 * early returns as well.
 */
#include "launcher/core/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/text.h"

extern char** environ;

namespace launcher {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Copying is ruled out because two owners would close the same number twice, perhaps after it
  // was reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Writes `data`, or as much as the tool reads. A tool that exits without
// reading raises SIGPIPE on this thread, which is blocked here and the
// pending signal taken back, so the launcher never dies of it.
void write_all(int fd, const std::string& data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool stopped reading: its exit status tells
    done += static_cast<size_t>(n);
  }
  const timespec zero{};
  while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Trimming only past twice the limit avoids moving the tail on every read: the buffer grows
    // beyond 128 KiB, is cut to its last 64 KiB and grows again. The final cut below enforces the
    // real limit.
    if (out.size() > 2 * kMaxToolOutput) out.erase(0, out.size() - kMaxToolOutput);
  }
  if (out.size() > kMaxToolOutput) out.erase(0, out.size() - kMaxToolOutput);
  return out;
}

}  // namespace

std::optional<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return common::system_message(errno);
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return common::system_message(errno);
  Fd out_read(out[0]), out_write(out[1]);

  Spawn spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 2);
  // File actions run in the order added, so this must follow the dup2 calls, which need the pipe
  // ends still open.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A signal mask and ignored signals survive exec; the tool starts with nothing blocked and
  // default handling instead.
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setflags(&spawn.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // argv must not be empty, and argv[0] must be a path, as posix_spawn does not search PATH. The
  // error comes back as the return value, not in errno.
  const int failed = ::posix_spawn(&pid, args[0], &spawn.actions, &spawn.attr, args.data(), environ);
  if (failed != 0) return common::Error(argv[0], {common::system_message(failed)}).joined();
  // With out_write still open here, read_all would never see end of file.
  in_read.reset();
  out_write.reset();
  write_all(in_write.get(), input);
  // Gives the tool end of file on its input; one that reads to the end would otherwise wait
  // forever.
  in_write.reset();
  const std::string output = read_all(out_read.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too, since WIFEXITED is then false.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string(common::trim(common::lossy_utf8(output)));
}

}  // namespace launcher
