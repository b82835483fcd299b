// Driven by bench/preview_start.sh: the engine's part of a preview start
// (packing, then the headless run until its agent answers a screenshot
// with a width) through the service's child-process runner, in the box a
// preview uses and without it, in alternating rounds on the same run
// directory. Prints both medians and their ratio (aim: the box under 5%),
// then the box's fixed cost on an engine run that does nothing. Last, the
// start itself, side by side: the runner's start of a boxed engine run
// (up to its exec, the box included) against posix_spawn of the same
// command, and against fork and execve as children were started before,
// all from a process holding as much memory as a busy service.
//
// Usage: engine_start_bench [--starts-only] ENGINE RUN_DIR ROUNDS
// (--starts-only: the last comparison alone; RUN_DIR may be any folder)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/runner.h"
#include "process/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The width the agent's screenshot answers; 0 before the screen exists.
int screenshot_width(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"screenshot\",\"params\":{}}\n";
    if (::write(fd, request, sizeof request - 1) > 0) {
      char buffer[1 << 16];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  auto doc = nlohmann::json::parse(reply, nullptr, false);
  if (doc.is_discarded() || !doc.contains("result") || !doc["result"].contains("width")) return 0;
  return doc["result"]["width"].get<int>();
}

process::Command engine_command(const fs::path& engine, const fs::path& dir, std::vector<std::string> args,
                                bool boxed, std::optional<std::uint16_t> port) {
  process::Command command{engine, std::move(args), dir, {{"QUEL_PC_LOG_STDOUT_ONLY", "1"}}};
  if (boxed) command.confinement = process::Confinement{dir, {engine.parent_path(), engine.parent_path() / "libs"}, port};
  return command;
}

// Seconds from the packing's start to the first screen.
double one_start(const fs::path& engine, const fs::path& dir, bool boxed) {
  fs::remove_all(dir / "logs");
  fs::remove(dir / "app.bin");
  auto quiet = [](std::string_view) {};
  auto begin = Clock::now();
  auto packed = process::run(engine_command(engine, dir, {"--norun=1", "--dep_strip=0", "--dump_luadb=app.bin", "app/"},
                                            boxed, std::nullopt),
                             std::chrono::seconds(60), [] { return false; }, quiet);
  if (!packed.success()) {
    std::fprintf(stderr, "packing failed: %s\n", packed.text().c_str());
    std::exit(1);
  }
  std::uint16_t port = free_port();
  std::atomic<bool> stop{false};
  std::thread run([&] {
    process::run_preview(engine_command(engine, dir,
                                        {"--headless", "--log-dir=logs", "--agent-ctl=127.0.0.1:" + std::to_string(port),
                                         "--ldb=app.bin"},
                                        boxed, port),
                         [&] { return stop.load(); }, quiet);
  });
  while (screenshot_width(port) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  run.join();
  return seconds;
}

// Seconds from the start to the end of an engine run that only prints its
// usage: the box's fixed cost at each start, without the engine's work.
double one_usage(const fs::path& engine, const fs::path& dir, bool boxed) {
  auto begin = Clock::now();
  process::run(engine_command(engine, dir, {"--usage"}, boxed, std::nullopt), std::chrono::seconds(60),
               [] { return false; }, [](std::string_view) {});
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Memory the bench holds and has touched, as a running service does: a
// fork copies its page tables, a start that shares the memory does not.
constexpr std::size_t kServiceMemory = std::size_t{256} << 20;

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Seconds until the runner's start of the boxed command has returned
// (the child has called execve); the run is then reaped.
double start_boxed(const process::Command& command, int sink) {
  auto begin = Clock::now();
  pid_t pid = process::start_child(command, sink, sink, "engine");
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  reap(pid);
  return seconds;
}

// The same through posix_spawn, which also returns once the child has
// called execve: without the box, the parent-death signal and the rest.
double start_spawned(const process::Command& command, char* const* envp, int sink) {
  std::vector<std::string> texts{command.program.native()};
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, sink, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sink, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  auto begin = Clock::now();
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "posix_spawn failed: %s\n", std::strerror(error));
    std::exit(1);
  }
  reap(pid);
  return seconds;
}

// fork and execve, as every child was started before, without the box:
// seconds until the child has called execve (a close-on-exec pipe tells).
double start_forked(const process::Command& command, char* const* envp, int sink) {
  std::vector<std::string> texts{command.program.native()};
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto begin = Clock::now();
  process::Pipe report = process::make_pipe("engine");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sink, STDOUT_FILENO);
    ::dup2(sink, STDERR_FILENO);
    if (::chdir(command.cwd->c_str()) == 0) ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  report.write.reset();
  char byte;
  while (::read(report.read.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  reap(pid);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// The start comparison (see the top of this file).
int compare_starts(const fs::path& engine, const fs::path& dir, int rounds) {
  void* memory = ::mmap(nullptr, kServiceMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  std::memset(memory, 1, kServiceMemory);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto usage = engine_command(engine, dir, {"--usage"}, true, std::nullopt);
  auto plain_usage_command = engine_command(engine, dir, {"--usage"}, false, std::nullopt);
  std::vector<std::string> env_texts{"QUEL_PC_LOG_STDOUT_ONLY=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<double> started, spawned, forked;
  for (int i = 0; i < 40 * rounds; ++i) {
    started.push_back(start_boxed(usage, sink));
    spawned.push_back(start_spawned(plain_usage_command, envp.data(), sink));
    forked.push_back(start_forked(plain_usage_command, envp.data(), sink));
  }
  double e = median(started), f = median(spawned), g = median(forked);
  std::printf("a start up to the child's exec, %d rounds, with %zu MiB held: the runner's, box included, median "
              "%.3f ms; posix_spawn %.3f ms (%+.1f%%, %+.3f ms); fork and execve without the box %.3f ms\n",
              40 * rounds, kServiceMemory >> 20, e * 1000, f * 1000, (e / f - 1) * 100, (e - f) * 1000, g * 1000);
  ::close(sink);
  ::munmap(memory, kServiceMemory);
  return 0;
}

int main(int argc, char** argv) {
  const bool starts_only = argc == 5 && std::string(argv[1]) == "--starts-only";
  if (argc != 4 && !starts_only) {
    std::fputs("usage: engine_start_bench [--starts-only] ENGINE RUN_DIR ROUNDS\n", stderr);
    return 2;
  }
  if (starts_only) ++argv;
  fs::path engine = fs::absolute(argv[1]);
  fs::path dir = fs::absolute(argv[2]);
  int rounds = std::atoi(argv[3]);
  if (starts_only) return compare_starts(engine, dir, rounds);
  std::vector<double> boxed, plain;
  one_start(engine, dir, true);  // warm the page cache
  for (int i = 0; i < rounds; ++i) {
    boxed.push_back(one_start(engine, dir, true));
    plain.push_back(one_start(engine, dir, false));
  }
  auto list = [](const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<int>(v * 1000 + 0.5));
    return out;
  };
  double a = median(boxed), b = median(plain);
  std::printf("engine packing + headless to first screen through the runner, boxed: median %.0f ms (%s)\n", a * 1000,
              list(boxed).c_str());
  std::printf("the same without the box: median %.0f ms (%s)\n", b * 1000, list(plain).c_str());
  std::printf("box cost %+.1f%% (aim < 5%%)\n", (a / b - 1) * 100);
  std::vector<double> boxed_usage, plain_usage;
  for (int i = 0; i < 20 * rounds; ++i) {
    boxed_usage.push_back(one_usage(engine, dir, true));
    plain_usage.push_back(one_usage(engine, dir, false));
  }
  double c = median(boxed_usage), d = median(plain_usage);
  std::printf("an engine run that only prints its usage, %d rounds: boxed median %.2f ms, without the box %.2f ms "
              "(the box's fixed cost %+.2f ms a start)\n",
              20 * rounds, c * 1000, d * 1000, (c - d) * 1000);

  return compare_starts(engine, dir, rounds);
}
