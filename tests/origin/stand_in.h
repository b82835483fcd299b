// Starts the hosted-origin stand-in (tools/origin/serve.py) as a child
// process on a free loopback port, for C++ tests, and stops it again.
// Header-only; needs the fetch module (control requests go through the
// same client the service uses).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fetch/fetch.h"

// Spawns a Python server as a child and learns its address from the child's stdout. The
// constructor blocks until a whole "READY " line has arrived and keeps the rest of that line as
// the origin; control() builds its URLs on it. The destructor terminates the child and reaps it.
extern char** environ;

namespace test_origin {

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QS_SOURCE_DIR")) return dir;
  // Three parents strip the file name, origin and tests: /src/tests/origin/stand_in.h gives /src.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

class StandIn {
 public:
  // `args` are passed to serve.py after "--port 0".
  explicit StandIn(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words = {"python3", "-B", (source_dir() / "tools/origin/serve.py").string(),
                                      "--port", "0"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so `words` must not change from here until the
    // spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on stdout loses close-on-exec, so it alone survives into the child; both pipe
    // descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd in{out[0], POLLIN, 0};
      // The 30 seconds apply to each wait for output, not to the whole start.
      if (::poll(&in, 1, 30000) <= 0) break;
      char buffer[256];
      auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::string ready = "READY ";
    if (!line.starts_with(ready) || line.find('\n') == std::string::npos) {
      // A constructor that throws gets no destructor call, so the child must be ended here.
      stop();
      throw std::runtime_error("the origin stand-in did not start: " + line);
    }
    origin_ = line.substr(ready.size(), line.find('\n') - ready.size());
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }

  // One control request ("/__control?...", "/__publish?...", "/__stats"):
  // the state the stand-in answers.
  nlohmann::json control(const std::string& path_and_query) {
    fetch::Request request;
    request.url = origin_ + path_and_query;
    request.max_body = 1 << 20;
    auto reply = client_.get(request);
    if (!reply.ok()) throw std::runtime_error("control request refused: " + reply.body);
    return nlohmann::json::parse(reply.body);
  }

 private:
  void stop() {
    // After a failed spawn or an earlier stop there is no child, and kill() with -1 would signal
    // every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string origin_;
  fetch::CurlClient client_;
};

}  // namespace test_origin
