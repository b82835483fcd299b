#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace engine {
namespace {

std::mutex lock;
FILE* file = nullptr;  // guarded by lock
const auto started = std::chrono::steady_clock::now();

std::string stamp(const char* format, bool millis) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, format, &parts);
  std::string out(text, n);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d", static_cast<int>(ms));
    out += tail;
  }
  return out;
}

}  // namespace

void open_log(const std::string& dir, bool to_file) {
  if (!to_file) return;
  ::mkdir(dir.c_str(), 0777);
  std::string path = dir;
  path.append("/quelor-").append(stamp("%Y%m%d-%H%M%S", false));
  path.append("-").append(std::to_string(::getpid())).append(".log");
  std::lock_guard guard(lock);
  file = std::fopen(path.c_str(), "ae");
}

void close_log() {
  std::lock_guard guard(lock);
  if (file) std::fclose(file);
  file = nullptr;
}

void log_line(char level, std::string_view tag, std::string_view text) {
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char up[32];
  std::snprintf(up, sizeof up, "%012.3f", uptime);
  // Appended piece by piece: chains of + trip a false -O3 warning of GCC 12.
  std::string line = "[";
  line.append(stamp("%Y-%m-%d %H:%M:%S", true)).append("][").append(up).append("] ");
  line.append(1, level).append("/").append(tag).append(" ").append(text).append("\n");
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (file) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
}

}  // namespace engine
