#include "process/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/files.h"
#include "common/text.h"
#include "process/line_reader.h"
#include "process/spawn.h"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Once the readers are told to stop they still take what is already in
// the pipe, up to this much (the largest pipe buffer Linux allows), so a
// slow handler loses nothing the child wrote before it ended.
constexpr std::size_t kStopDrainBudget = std::size_t{1} << 20;

// The started child. Until it is reaped, its pid (and so its process
// group id) cannot be reused, which keeps signalling the group safe; the
// destructor kills and reaps a child that was not reaped yet.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Failures (everything already gone) are of no interest.
  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Whether the child has ended, without reaping it; throws the system's
  // error when the query fails.
  bool ended(bool block) const {
    for (;;) {
      siginfo_t info{};
      int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) == 0) return info.si_pid == pid_;
      if (errno != EINTR) throw common::Error(common::system_message(errno));
    }
  }

  ExitStatus reap() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno != EINTR) throw common::Error(common::system_message(errno));
    }
    reaped_ = true;
    return ExitStatus(status);
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads from a pipe, waking up when the readers are told to stop; after
// that only bytes already in the pipe are taken (a holder of the write
// end outside our reach must not keep the reader forever).
long read_pipe(int fd, int wake_fd, const std::atomic<bool>& stopping, std::size_t& budget,
               char* buffer, std::size_t length) {
  for (;;) {
    if (stopping.load()) {
      pollfd ready{fd, POLLIN, 0};
      int r = ::poll(&ready, 1, 0);
      if (r < 0) return -errno;
      if (r == 0 || budget == 0) return 0;
      ssize_t n = ::read(fd, buffer, std::min(length, budget));
      if (n < 0) return -errno;
      budget -= static_cast<std::size_t>(n);
      return n;
    }
    pollfd ready[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) return -errno;
    if (ready[0].revents & POLLNVAL) return -EBADF;
    if (ready[0].revents != 0) {
      ssize_t n = ::read(fd, buffer, length);
      return n < 0 ? -errno : n;
    }
  }
}

// The two reader threads of one run.
class Readers {
 public:
  Readers(int wake_read, int wake_write) : wake_read_(wake_read), wake_write_(wake_write) {}
  ~Readers() {
    stop();
    join();
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Starts a reader on `fd`; throws std::system_error when no thread can
  // be made.
  void start(int fd, std::optional<std::size_t> line_limit, const LineHandler& on_line) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      threads_.emplace_back([this, fd, line_limit, &on_line] {
        read_lines(fd, line_limit, on_line);
        std::lock_guard lock(mutex_);
        --running_;
        finished_.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }

  // True when every reader has reached the end of its stream within
  // `grace`.
  bool wait_finished(Clock::duration grace) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, grace, [this] { return running_ == 0; });
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    while (::write(wake_write_, "x", 1) < 0 && errno == EINTR) {
    }
  }

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  // Never throws: a line the handler fails on is lost, and anything else
  // ends this stream's reading like a read error.
  void read_lines(int fd, std::optional<std::size_t> line_limit,
                  const LineHandler& on_line) noexcept {
    std::size_t budget = kStopDrainBudget;
    try {
      BufferedReader reader([&](char* buffer, std::size_t length) {
        return read_pipe(fd, wake_read_, stopping_, budget, buffer, length);
      });
      const std::size_t limit = line_limit.value_or(std::numeric_limits<std::size_t>::max());
      std::string line;
      while (read_bounded_line(reader, line, limit).kind == LineRead::kLine) {
        std::string text = common::lossy_utf8(line);
        line.clear();
        try {
          on_line(common::trim_end(text));
        } catch (...) {
        }
      }
    } catch (...) {
      // No memory for a line: keep the pipe flowing so the child is not
      // blocked on a full pipe, and drop what it writes.
      char sink[512];
      while (read_pipe(fd, wake_read_, stopping_, budget, sink, sizeof sink) > 0) {
      }
    }
  }

  const int wake_read_;
  const int wake_write_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  int running_ = 0;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Waits one poll step, or less when `pidfd` (-1: none) says the child
// has ended.
void wait_for_end(int pidfd) {
  if (pidfd < 0) {
    std::this_thread::sleep_for(kPollInterval);
    return;
  }
  pollfd ended{pidfd, POLLIN, 0};
  // An interrupted wait only makes the loop ask once more.
  ::poll(&ended, 1, static_cast<int>(kPollInterval.count()));
}

}  // namespace

ExitStatus run_child(const Command& command, std::optional<std::chrono::nanoseconds> time_limit,
                     std::optional<std::size_t> line_limit, const StopRule& stop,
                     const LineHandler& on_line) {
  const std::string shown = common::lossy_utf8(command.program.native());
  // Declaration order is teardown order in reverse: the readers stop and
  // are joined first, then the child is killed and reaped if it still
  // needs to be, then the pipes close.
  Pipe out = make_pipe(shown);
  Pipe err = make_pipe(shown);
  Pipe wake = make_pipe(shown);
  Child child(start_child(command, out.write.get(), err.write.get(), shown));
  // Only the child may hold the write ends, or the readers never see the
  // end of the streams.
  out.write.reset();
  err.write.reset();

  Readers readers(wake.read.get(), wake.write.get());
  try {
    readers.start(out.read.get(), line_limit, on_line);
    readers.start(err.read.get(), line_limit, on_line);
  } catch (...) {
    child.kill_group();
    throw common::Error::caused_by(fmt::format("无法启动 {}", shown), std::current_exception());
  }

  // Readable once the child has ended: the wait between two asks of the
  // stop rule ends there and then. Kernels without it: a plain sleep.
  common::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  const auto started = Clock::now();
  std::exception_ptr stop_failure;
  try {
    while (!child.ended(false)) {
      bool stop_now = false;
      try {
        stop_now = stop && stop();
      } catch (...) {
        stop_failure = std::current_exception();
        stop_now = true;
      }
      if (stop_now || (time_limit && Clock::now() - started >= *time_limit)) {
        child.kill_group();
        child.ended(true);
        break;
      }
      wait_for_end(ended.get());
    }
  } catch (...) {
    child.kill_group();
    throw;
  }

  // The child has ended. Whatever still holds its pipes after the grace
  // period (a grandchild, say) is killed with the group, and the readers
  // stop once they have taken what was already written.
  if (!readers.wait_finished(kDrainGrace)) {
    child.kill_group();
    readers.stop();
  }
  readers.join();
  ExitStatus status = child.reap();
  if (stop_failure) std::rethrow_exception(stop_failure);
  return status;
}

ExitStatus run(const Command& command, std::optional<std::chrono::nanoseconds> time_limit,
               const StopRule& stop, const LineHandler& on_line) {
  return run_child(command, time_limit, std::nullopt, stop, on_line);
}

ExitStatus run_preview(const Command& command, const StopRule& stop, const LineHandler& on_line) {
  return run_child(command, std::nullopt, kPreviewLineLimit, stop, on_line);
}

}  // namespace process
