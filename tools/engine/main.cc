// The stand-in PC simulator engine: packs a project's app/ into app.bin,
// or runs app.bin headless with its agent-control socket. Written from what
// the service expects of the engine; shares no code with the service.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "log.h"
#include "runtime.h"
#include "screen.h"

namespace {

struct Switches {
  bool log_files = true;
  int max_fps = 30;
  bool frame_counts = false;  // the once-a-second count of frames streamed
};

// The test switches of QUELOR_ENGINE_LAB; false for an unreadable file
// or an unknown key.
bool read_switches(Switches& out) {
  const char* path = std::getenv("QUELOR_ENGINE_LAB");
  if (path == nullptr || *path == 0) return true;
  std::ifstream in(path);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "logFiles" && value.is_boolean()) {
      out.log_files = value.get<bool>();
    } else if (key == "maxFps" && value.is_number_integer() && value.get<int>() > 0) {
      out.max_fps = value.get<int>();
    } else if (key == "frameCounts" && value.is_boolean()) {
      out.frame_counts = value.get<bool>();
    } else {
      return false;
    }
  }
  return true;
}

int usage() {
  std::fputs(
      "usage: quelor-lua --norun=1 --dep_strip=0 --dump_luadb=app.bin app/\n"
      "       quelor-lua --headless --log-dir=logs --agent-ctl=127.0.0.1:PORT --ldb=app.bin\n",
      stderr);
  return 2;
}

void on_term(int) { engine::request_end(); }

// Ends the engine when the process that started it is gone, whatever the
// project is doing: the kernel kills it on its parent's death (the service
// arms the same signal before it starts the engine; armed again here for an
// engine started by hand), and a look every quarter second covers a parent
// that died before the signal was armed. An engine whose parent died
// before it got here has been handed to init already. In a PID namespace
// of its own the parent is outside (pid 0 here) and cannot be replaced, so
// the signal alone covers it.
void watch_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent == 1) ::_exit(0);
  if (parent == 0) return;
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (::getppid() != parent) ::_exit(0);
    }
  }).detach();
}

int headless(const std::string& logs, std::uint16_t port, const std::string& image, const Switches& switches) {
  engine::open_log(logs, switches.log_files);
  engine::Files files;
  if (!engine::read_image(image, files)) {
    engine::log_line('E', "engine", "app.bin unreadable");
    engine::close_log();
    return 1;
  }
  engine::Screen screen;
  int status;
  {
    engine::Agent agent(screen, switches.max_fps, switches.frame_counts);
    if (!agent.start(port)) {
      engine::log_line('E', "engine", "agent bind failed");
      engine::close_log();
      return 1;
    }
    status = engine::run_project(files, screen, &agent);
  }
  engine::close_log();
  return status;
}

int run(const std::vector<std::string>& args) {
  Switches switches;
  if (!read_switches(switches)) {
    std::fputs("quelor-lua: QUELOR_ENGINE_LAB is not a valid switch file\n", stderr);
    return 2;
  }
  if (args == std::vector<std::string>{"--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"}) {
    return engine::pack("app", "app.bin");
  }
  const std::string kAgent = "--agent-ctl=127.0.0.1:";
  if (args.size() == 4 && args[0] == "--headless" && args[1] == "--log-dir=logs" && args[2].starts_with(kAgent) &&
      args[3] == "--ldb=app.bin") {
    char* end = nullptr;
    long port = std::strtol(args[2].c_str() + kAgent.size(), &end, 10);
    if (*end != 0 || port <= 0 || port > 65535) return usage();
    struct sigaction action {};
    action.sa_handler = on_term;
    ::sigaction(SIGTERM, &action, nullptr);
    watch_parent(::getppid());
    return headless("logs", static_cast<std::uint16_t>(port), "app.bin", switches);
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the file-size limit fails with EFBIG (a Lua error, or nil
  // and a message) instead of ending the engine.
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Out of memory outside the Lua state (reading a large app.bin).
    try {
      engine::log_line('E', "engine", e.what());
    } catch (...) {
    }
    return 1;
  }
}
