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

namespace {

void write_line(const std::string& line) {
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (file) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
}

std::string printable(std::string_view text, char replacement, bool keep_tab) {
  std::string out(text);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keep_tab && c == '\t')) || byte == 0x7f) c = replacement;
  }
  return out;
}

}  // namespace

void log_text(char level, std::string_view tag, std::string_view text) {
  std::string clean_tag = printable(tag, '_', false);
  for (char& c : clean_tag) {
    if (c == ' ') c = '_';
  }
  for (;;) {
    std::size_t end = text.find_first_of("\r\n");
    log_line(level, clean_tag, printable(text.substr(0, end), '?', true));
    if (end == std::string_view::npos) return;
    std::size_t next = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    if (next == text.size()) return;
    text.remove_prefix(next);
  }
}

void log_bare(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  write_line(out);
}

void log_line(char level, std::string_view tag, std::string_view text) {
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char up[32];
  std::snprintf(up, sizeof up, "%012.3f", uptime);
  // Appended piece by piece: chains of + trip a false -O3 warning of GCC 12.
  std::string line = "[";
  line.append(stamp("%Y-%m-%d %H:%M:%S", true)).append("][").append(up).append("] ");
  line.append(1, level).append("/").append(tag).append(" ").append(text).append("\n");
  write_line(line);
}

}  // namespace engine
