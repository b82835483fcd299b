#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace engine {
namespace {

// A log file ends before it reaches kRotateBytes, far below the box's
// file-size limit; the newest kKeptFiles of the run stay.
constexpr long kRotateBytes = 8L << 20;
constexpr int kKeptFiles = 4;

std::mutex lock;
// Guarded by lock: the open file, its size, the common start of the run's
// file names ("logs/quelor-<stamp>-<pid>"), the number of the open file.
FILE* file = nullptr;
long file_bytes = 0;
char base[512] = "";
int sequence = 0;
const auto started = std::chrono::steady_clock::now();

// Formats the current local time into `out`; `millis` adds ".mmm".
void stamp(char* out, std::size_t size, const char* format, bool millis) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::size_t n = std::strftime(out, size, format, &parts);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(out + n, size - n, ".%03d", static_cast<int>(ms));
  }
}

// The name of the run's file number `number`: zero-padded, so that name
// order is the order they were written in.
void file_name(char* out, std::size_t size, int number) { std::snprintf(out, size, "%s-%06d.log", base, number); }

// Opens the next file and removes the one that falls out of the kept few.
// Allocates nothing; lock held.
void open_next() {
  if (file) std::fclose(file);
  char path[sizeof base + 16];
  file_name(path, sizeof path, ++sequence);
  file = std::fopen(path, "ae");
  file_bytes = 0;
  if (sequence > kKeptFiles) {
    file_name(path, sizeof path, sequence - kKeptFiles);
    ::unlink(path);
  }
}

}  // namespace

void open_log(const std::string& dir, bool to_file) {
  if (!to_file) return;
  ::mkdir(dir.c_str(), 0777);
  char when[32];
  stamp(when, sizeof when, "%Y%m%d-%H%M%S", false);
  std::lock_guard guard(lock);
  std::snprintf(base, sizeof base, "%s/quelor-%s-%d", dir.c_str(), when, static_cast<int>(::getpid()));
  open_next();
}

void close_log() {
  std::lock_guard guard(lock);
  if (file) std::fclose(file);
  file = nullptr;
}

namespace {

// A write that fails (a full disk, the file-size limit) loses the line in
// that place only.
void write_line(const std::string& line) {
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!file) return;
  auto size = static_cast<long>(line.size());
  if (file_bytes > 0 && file_bytes + size > kRotateBytes) {
    open_next();
    if (!file) return;
  }
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
  file_bytes += size;
}

// The first `limit` bytes of `text` at most, not ending inside a UTF-8
// sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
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
  std::string clean_tag = printable(cut(tag, kMaxLineBytes), '_', false);
  for (char& c : clean_tag) {
    if (c == ' ') c = '_';
  }
  for (;;) {
    std::size_t end = text.find_first_of("\r\n");
    log_line(level, clean_tag, printable(cut(text.substr(0, end), kMaxLineBytes), '?', true));
    if (end == std::string_view::npos) return;
    std::size_t next = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    if (next == text.size()) return;
    text.remove_prefix(next);
  }
}

void log_bare(std::string_view line) {
  std::string out(cut(line, kMaxLineBytes));
  out.push_back('\n');
  write_line(out);
}

void log_line(char level, std::string_view tag, std::string_view text) {
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char up[32];
  std::snprintf(up, sizeof up, "%012.3f", uptime);
  char when[48];
  stamp(when, sizeof when, "%Y-%m-%d %H:%M:%S", true);
  // Appended piece by piece: chains of + trip a false -O3 warning of GCC 12.
  std::string line = "[";
  line.append(when).append("][").append(up).append("] ");
  line.append(1, level).append("/").append(cut(tag, kMaxLineBytes)).append(" ");
  line.append(cut(text, kMaxLineBytes));
  line.resize(cut(line, kMaxLineBytes).size());
  line.append("\n");
  write_line(line);
}

}  // namespace engine
