// Driven by bench/preview_start.sh: the engine's part of a preview start
// (packing, then the headless run until its agent answers a screenshot
// with a width) through the service's child-process runner, in the box a
// preview uses and without it, in alternating rounds on the same run
// directory. Prints both medians and their ratio (aim: the box under 5%),
// then the box's fixed cost on an engine run that does nothing.
//
// Usage: engine_start_bench ENGINE RUN_DIR ROUNDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/runner.h"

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: engine_start_bench ENGINE RUN_DIR ROUNDS\n", stderr);
    return 2;
  }
  fs::path engine = fs::absolute(argv[1]);
  fs::path dir = fs::absolute(argv[2]);
  int rounds = std::atoi(argv[3]);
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
  return 0;
}
