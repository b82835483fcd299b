// The supervised service process.
//
// The child starts clean and apart: every signal at its default action, an
// empty signal mask, standard input from /dev/null, standard output and
// standard error on the one log descriptor, no other descriptor, a process
// group of its own, and SIGINT as its parent-death signal, so a launcher
// that dies without quitting still stops the service gracefully. Start it
// from the main thread: the parent-death signal follows the thread that
// forked.
//
// A reaper thread waits for the child through a pidfd; when it has ended,
// `running()` turns false and then `on_exit` is called on the reaper
// thread with the wait status. Signals go through the pidfd, which never
// names another process. The reaper is detached and owns what it needs, so
// the ServiceProcess may be destroyed first.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace launcher {

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts `executable` with `args` and `log_fd` on 1 and 2, and the
  // reaper. Throws common::Error (the executable's path and the system's
  // text) when it cannot be started; nothing is running then.
  void start(const std::filesystem::path& executable, const std::vector<std::string>& args,
             int log_fd, std::function<void(int wait_status)> on_exit);

  // Launched and not yet reported ended by the reaper.
  bool running() const;

  // Sends SIGINT once per call; nothing when not running.
  void interrupt();

  int pid() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace launcher
